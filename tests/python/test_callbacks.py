"""Training callbacks for evolve and func_evolve, and EarlyStopping."""
import types

import numpy as np
import pytest

import morvane
from morvane.callbacks import Callback, EarlyStopping


def data(samples=30, seed=5):
    rng = np.random.default_rng(seed)
    x = rng.uniform(-1.0, 1.0, (samples, 2))
    return x, x[:, :1] * 0.5 - x[:, 1:] * 0.25


def compiled_model():
    model = morvane.Model(2, 1, output_activation="linear")
    model.compile(loss="mse", metrics=["mae"], monitors=["size"])
    return model


def wiring(model):
    return model.get_nodes(), model.get_connections()


class Recorder(Callback):
    def __init__(self, stop_at=None):
        super().__init__()
        self.calls = []
        self.stop_at = stop_at
        self.predictions = {}

    def on_train_begin(self, logs=None):
        self.calls.append(("begin", logs))

    def on_epoch_end(self, epoch, logs=None):
        self.calls.append(("epoch", epoch, dict(logs)))
        self.predictions[epoch] = self.model.predict(data()[0])
        if epoch == self.stop_at:
            self.model.stop_training = True

    def on_train_end(self, logs=None):
        self.calls.append(("end", dict(logs)))


def test_hooks_see_each_epoch_as_the_history_records_it():
    x, y = data()
    model = compiled_model()
    recorder = Recorder()
    history = model.evolve(x, y, pop_size=8, epochs=3, validation_data=(x, y), verbose=0, callbacks=[recorder])
    assert recorder.model is model
    assert recorder.calls[0] == ("begin", None)
    epochs = [call for call in recorder.calls if call[0] == "epoch"]
    assert [call[1] for call in epochs] == [0, 1, 2]
    for epoch, (_, _, logs) in enumerate(epochs):
        assert logs == {key: values[epoch] for key, values in history.items()}
    assert recorder.calls[-1] == ("end", epochs[-1][2])
    # while the last hook ran, the model held the network it ends with
    np.testing.assert_array_equal(recorder.predictions[2], model.predict(x))


@pytest.mark.parametrize("trainer", ["evolve", "func_evolve"])
def test_stop_training_ends_the_history_at_that_epoch(trainer):
    x, y = data()
    model = compiled_model()
    recorder = Recorder(stop_at=1)
    if trainer == "evolve":
        history = model.evolve(x, y, pop_size=8, epochs=10, verbose=0, callbacks=[recorder])
    else:
        history = model.func_evolve(lambda genomes: np.array([np.mean((g.predict(x) - y) ** 2) for g in genomes]),
                                    pop_size=6, epochs=10, verbose=0, callbacks=(recorder,))
    assert all(len(values) == 2 for values in history.values())
    assert model.size == history["size"][-1]
    np.testing.assert_array_equal(recorder.predictions[1], model.predict(x))
    assert model.stop_training


class Failing:
    """Only the one hook, no base class: callbacks are duck-typed."""

    def __init__(self, hook, at_epoch=1):
        self.hook = hook
        self.at_epoch = at_epoch

    def __getattr__(self, name):
        if name != self.hook:
            raise AttributeError(name)

        def hook(*args):
            if name != "on_epoch_end" or args[0] == self.at_epoch:
                raise ZeroDivisionError("from the callback")
        return hook


@pytest.mark.parametrize("trainer", ["evolve", "func_evolve"])
@pytest.mark.parametrize("hook", ["set_model", "on_train_begin", "on_epoch_end", "on_train_end"])
def test_an_exception_in_a_hook_leaves_the_model_as_before(trainer, hook):
    x, y = data()
    model = compiled_model()
    before = wiring(model)
    with pytest.raises(ZeroDivisionError, match="from the callback"):
        if trainer == "evolve":
            model.evolve(x, y, pop_size=8, epochs=4, verbose=0, callbacks=[Failing(hook)])
        else:
            model.func_evolve(lambda genomes: np.zeros(len(genomes)), pop_size=4, epochs=4, verbose=0,
                              callbacks=[Failing(hook)])
    assert wiring(model) == before
    assert model.size == len(before[0])


@pytest.mark.parametrize("callbacks", [3, "early", [object()]])
def test_callbacks_argument_checks(callbacks):
    x, y = data()
    model = compiled_model()
    if isinstance(callbacks, list):  # an object without hooks is simply not called
        assert len(model.evolve(x, y, pop_size=4, epochs=2, verbose=0, callbacks=callbacks)["loss"]) == 2
        return
    with pytest.raises(TypeError, match="callbacks must be None or a list"):
        model.evolve(x, y, pop_size=4, epochs=2, verbose=0, callbacks=callbacks)


@pytest.mark.parametrize("patience, epochs_run", [(0, 2), (1, 2), (3, 4)])
def test_early_stopping_on_a_constant_loss(patience, epochs_run):
    model = morvane.Model(2, 1)
    model.compile(monitors=["size"])
    stopper = EarlyStopping(monitor="loss", patience=patience)
    history = model.func_evolve(lambda genomes: np.ones(len(genomes)), pop_size=4, epochs=20, verbose=0,
                                callbacks=[stopper])
    assert len(history["loss"]) == epochs_run
    assert stopper.stopped_epoch == epochs_run - 1


@pytest.mark.parametrize("monitor, mode, values, stop_epoch, best", [
    ("val_loss", "auto", [1.0, 0.5, 0.6, 0.7], 3, 0.5),
    ("val_accuracy", "auto", [0.5, 0.9, 0.8, 0.7], 3, 0.9),
    ("val_loss", "max", [1.0, 0.5, 0.6, 0.7], 2, 1.0),
    # changes smaller than min_delta are no improvement
    ("loss", "min", [1.0, 0.95, 0.92, 0.91], 2, 1.0),
])
def test_early_stopping_rules(monitor, mode, values, stop_epoch, best):
    stopper = EarlyStopping(monitor=monitor, mode=mode, patience=2, min_delta=0.1 if monitor == "loss" else 0)
    stopper.set_model(types.SimpleNamespace(stop_training=False))
    stopper.on_train_begin()
    for epoch, value in enumerate(values):
        stopper.on_epoch_end(epoch, {monitor: value})
        if stopper.model.stop_training:
            break
    assert (stopper.stopped_epoch, stopper.best) == (stop_epoch, best)


def test_early_stopping_warns_about_a_missing_value():
    stopper = EarlyStopping(monitor="val_loss")
    stopper.set_model(types.SimpleNamespace(stop_training=False))
    with pytest.warns(UserWarning, match="'val_loss', which is not available"):
        stopper.on_epoch_end(0, {"loss": 1.0})


def test_restore_best_weights_gives_the_best_network_on_validation():
    x, y = data(seed=1)
    x_val, y_val = data(seed=2)
    for _ in range(3):
        model = compiled_model()
        stopper = EarlyStopping(monitor="val_loss", patience=3, restore_best_weights=True)
        history = model.evolve(x, y, pop_size=10, batch_size=10, epochs=12, validation_data=(x_val, y_val),
                               verbose=0, callbacks=[stopper])
        assert model.evaluate(x_val, y_val)[0] == pytest.approx(min(history["val_loss"]), rel=1e-12)
        assert model.size == history["size"][int(np.argmin(history["val_loss"]))]

"""What evolve and func_evolve refuse before and during a run: starting
networks they cannot evolve, a model re-initialised under them, histories
of any length, and interrupts at a large size."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import morvane
from mrv_format import pack


def saved_bytes(model, path):
    model.save(str(path))
    return path.read_bytes()


def run(call, model):
    if call == "evolve":
        model.compile(loss="mse")
        data = np.zeros((4, model.inputs))
        return model.evolve(data, np.zeros((4, model.outputs)), pop_size=4, epochs=2, verbose=0)
    return model.func_evolve(lambda genomes: np.zeros(len(genomes)), pop_size=4, epochs=2, verbose=0)


# ---------------------------------------------------------------------------
# Starting networks that cannot evolve


def loaded(tmp_path, inputs, outputs, size, records, recurrent=False):
    path = tmp_path / "start.mrv"
    path.write_bytes(pack(inputs, outputs, [0.0] * size, [0] * size, records, recurrent=recurrent))
    return morvane.load(str(path))


UNEVOLVABLE = [
    pytest.param(lambda tmp_path: morvane.Model(0, 1, size=3),
                 "it has 0 inputs; evolving needs at least one input node.", id="no-inputs"),
    pytest.param(lambda tmp_path: morvane.Model(3, 0, size=5),
                 "it has 0 outputs; evolving needs at least one output node.", id="no-outputs"),
    pytest.param(lambda tmp_path: loaded(tmp_path, 2, 1, 4, [(0, 2, 1.0), (0, 3, 1.0), (1, 3, 1.0)]),
                 "node 2 (hidden) has no connection to another hidden or output node, so nothing it computes "
                 "reaches the outputs.", id="hidden-without-outgoing"),
    pytest.param(lambda tmp_path: loaded(tmp_path, 2, 2, 4, [(0, 2, 1.0), (1, 2, 1.0)]),
                 "node 3 (output) has no incoming connection from another node, so no input reaches it.",
                 id="output-without-incoming"),
    pytest.param(lambda tmp_path: loaded(tmp_path, 2, 1, 3, [(0, 2, 1.0)]),
                 "node 1 (input) has no connection to another hidden or output node", id="input-without-outgoing"),
    pytest.param(lambda tmp_path: loaded(tmp_path, 1, 1, 3, [(0, 1, 1.0), (1, 1, 1.0), (0, 2, 1.0)],
                                         recurrent=True),
                 "node 1 (hidden) has no connection to another hidden or output node", id="only-a-self-loop"),
]


@pytest.mark.parametrize("call", ["evolve", "func_evolve"])
@pytest.mark.parametrize("make, reason", UNEVOLVABLE)
def test_a_network_that_cannot_evolve_is_refused_before_any_work(tmp_path, capfd, call, make, reason):
    model = make(tmp_path)
    before = saved_bytes(model, tmp_path / "before.mrv")
    capfd.readouterr()
    with pytest.raises(ValueError) as error:
        run(call, model)
    assert str(error.value).startswith("The model's network cannot evolve: " + reason)
    # Nothing is printed: no variation operator has run.
    assert capfd.readouterr().out == ""
    assert saved_bytes(model, tmp_path / "after.mrv") == before


# ---------------------------------------------------------------------------
# A model re-initialised during the run


class Reinitialise(morvane.callbacks.Callback):
    def __init__(self, model, seen):
        super().__init__()
        self.target, self.seen = model, seen

    def on_epoch_end(self, epoch, logs=None):
        reinitialise(self.target, self.seen)


def reinitialise(model, seen):
    if not seen:
        model.__init__(3, 2, recurrent=True)
        seen.append(repr(model.get_nodes()) + repr(model.get_connections()))


def fitness_that_reinitialises(model, seen):
    def fitness(genomes):
        reinitialise(model, seen)
        return np.zeros(len(genomes))

    return fitness


REINITIALISING_RUNS = [
    pytest.param(lambda model, seen, x: model.evolve(x, x[:, :1], pop_size=6, epochs=3, verbose=0,
                                                     callbacks=[Reinitialise(model, seen)]),
                 id="evolve-callback"),
    pytest.param(lambda model, seen, x: model.func_evolve(fitness_that_reinitialises(model, seen), pop_size=6,
                                                          epochs=3, verbose=0),
                 id="func_evolve-fitness"),
    pytest.param(lambda model, seen, x: model.func_evolve(fitness_that_reinitialises(model, seen), pop_size=6,
                                                          epochs=1, verbose=0),
                 id="func_evolve-fitness-last-epoch"),
    pytest.param(lambda model, seen, x: model.func_evolve(lambda genomes: np.zeros(len(genomes)), pop_size=6,
                                                          epochs=3, verbose=0,
                                                          validation_func=lambda genome: reinitialise(model, seen)
                                                          or 0.0),
                 id="func_evolve-validation"),
    pytest.param(lambda model, seen, x: model.func_evolve(lambda genomes: np.zeros(len(genomes)), pop_size=6,
                                                          epochs=3, verbose=0, callbacks=[Reinitialise(model, seen)]),
                 id="func_evolve-callback"),
]


@pytest.mark.parametrize("train", REINITIALISING_RUNS)
def test_a_model_reinitialised_during_the_run_keeps_what_it_was_given(train):
    model = morvane.Model(2, 1, size=5)
    model.compile(loss="mse")
    seen = []
    with pytest.raises(RuntimeError, match=r"^The model was re-initialised or changed its recurrent flag while it "
                                           r"evolved; the trained network was discarded\.$"):
        train(model, seen, np.random.RandomState(0).rand(10, 2))
    assert (model.inputs, model.outputs, model.recurrent) == (3, 2, True)
    assert repr(model.get_nodes()) + repr(model.get_connections()) == seen[0]
    assert model.size == len(model.get_nodes())


# ---------------------------------------------------------------------------
# Histories grow with the epochs that run


class StopAfter(morvane.callbacks.Callback):
    def __init__(self, epochs):
        super().__init__()
        self.epochs = epochs

    def on_epoch_end(self, epoch, logs=None):
        if epoch + 1 >= self.epochs:
            self.model.stop_training = True


@pytest.mark.parametrize("call", ["evolve", "func_evolve"])
def test_a_billion_epochs_reserve_nothing_up_front(call):
    model = morvane.Model(2, 1)
    model.compile(loss="mse")
    x = np.random.RandomState(0).rand(10, 2)
    if call == "evolve":
        history = model.evolve(x, x[:, :1], pop_size=4, epochs=10**9, verbose=0, callbacks=[StopAfter(2)])
    else:
        history = model.func_evolve(lambda genomes: np.zeros(len(genomes)), pop_size=4, epochs=10**9, verbose=0,
                                    callbacks=[StopAfter(2)])
    assert len(history["loss"]) == 2


# ---------------------------------------------------------------------------
# Ctrl-C at a large size


def send_interrupt_after(seconds):
    def send():
        time.sleep(seconds)
        os.kill(os.getpid(), signal.SIGINT)

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    return sender


class InterruptFromEpoch(morvane.callbacks.Callback):
    """Sends SIGINT shortly after the first epoch, so that it lands in the
    middle of the second."""

    def __init__(self, delay):
        super().__init__()
        self.delay, self.sender = delay, None

    def on_epoch_end(self, epoch, logs=None):
        if self.sender is None:
            self.sender = send_interrupt_after(self.delay)


LARGE_RUNS = [
    # Sent while the arrays are taken in and the initial population is built.
    pytest.param("evolve", 0.02, None, id="evolve-start"),
    pytest.param("evolve", None, 0.05, id="evolve-mid-run"),
    pytest.param("func_evolve", 0.02, None, id="func_evolve-start"),
    pytest.param("func_evolve", None, 0.05, id="func_evolve-mid-run"),
]


@pytest.mark.parametrize("call, at_start, after_epoch", LARGE_RUNS)
def test_ctrl_c_stops_a_large_run_and_leaves_the_model(tmp_path, call, at_start, after_epoch):
    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        pytest.skip("SIGINT does not raise KeyboardInterrupt here")
    model = morvane.Model(3, 1, size=8)
    model.compile(loss="mse")
    before = saved_bytes(model, tmp_path / "before.mrv")
    x = np.random.RandomState(1).rand(4000, 3)
    callbacks = [] if after_epoch is None else [InterruptFromEpoch(after_epoch)]
    began = time.perf_counter()
    sender = None
    with pytest.raises(KeyboardInterrupt):
        sender = send_interrupt_after(at_start) if at_start is not None else None
        if call == "evolve":
            model.evolve(x, x[:, :1], pop_size=5000, epochs=10**9, verbose=0, callbacks=callbacks)
        else:
            model.func_evolve(lambda genomes: np.zeros(len(genomes)), pop_size=20000, epochs=10**9, verbose=0,
                              callbacks=callbacks)
    if sender is not None:
        sender.join()
    assert time.perf_counter() - began < 60
    assert saved_bytes(model, tmp_path / "after.mrv") == before


class EvaluateEachEpoch(morvane.callbacks.Callback):
    def __init__(self, x):
        super().__init__()
        self.x, self.losses = x, []

    def on_epoch_end(self, epoch, logs=None):
        self.losses.append(self.model.evaluate(self.x, self.x[:, :1])[0])


def test_engine_work_inside_a_run_answers_to_no_outer_poll():
    # Callbacks and fitness functions run long forward passes of their own
    # in the middle of a run; they must neither poll through the run's
    # released lock nor be stopped by it.
    x = np.random.RandomState(3).rand(50000, 3)
    model = morvane.Model(3, 1, size=6)
    model.compile(loss="mse")
    recorder = EvaluateEachEpoch(x)
    history = model.evolve(x[:200], x[:200, :1], pop_size=6, epochs=3, verbose=0, callbacks=[recorder])
    assert len(recorder.losses) == len(history["loss"]) == 3

    def fitness(genomes):
        return [float(np.mean((genome.predict(x) - x[:, :1]) ** 2)) for genome in genomes]

    history = model.func_evolve(fitness, pop_size=3, epochs=2, verbose=0)
    assert len(history["loss"]) == 2

"""Model(..., output_activation=...): a fixed activation for the output
nodes, kept through evolution; None keeps the drawn one."""
import numpy as np
import pytest

import morvane


def output_activations(model):
    return [node[1]["activation"] for node in model.get_nodes()[model.size - model.outputs:]]


@pytest.fixture(scope="module")
def signed_targets():
    """Targets of both signs: a sigmoid output, which only reaches (0, 1),
    cannot come closer than `floor` in mean squared error."""
    rng = np.random.default_rng(0)
    x = rng.uniform(-1.0, 1.0, (60, 2))
    y = x[:, :1] - x[:, 1:]
    floor = float(np.mean(np.clip(-y, 0.0, None) ** 2 + np.clip(y - 1.0, 0.0, None) ** 2))
    return x, y, floor


def evolved(x, y, output_activation, epochs=40):
    model = morvane.Model(2, 1, output_activation=output_activation)
    model.compile(loss="mse")
    history = model.evolve(x, y, pop_size=30, epochs=epochs, verbose=0)
    return model, history["loss"][-1]


@pytest.mark.parametrize("name", ["linear", "tanh", "sigmoid", "relu"])
def test_named_activation_is_set_and_kept_through_evolution(name, signed_targets):
    x, y, _ = signed_targets
    model = morvane.Model(2, 3, size=6, recurrent=True, output_activation=name)
    assert model.output_activation == name
    assert output_activations(model) == [name] * 3
    model.compile(loss="mse")
    model.evolve(x.reshape(20, 3, 2), np.repeat(y.reshape(20, 3, 1), 3, axis=2), pop_size=20, epochs=15,
                 verbose=0)
    assert output_activations(model) == [name] * 3
    assert model.output_activation == name


def test_none_keeps_the_draw():
    models = [morvane.Model(1, 1) for _ in range(60)]
    assert all(model.output_activation is None for model in models)
    drawn = {output_activations(model)[0] for model in models}
    assert len(drawn) >= 3


@pytest.mark.parametrize("value, error", [("Linear", ValueError), ("softmax", ValueError), (3, ValueError)])
def test_unknown_names_are_refused(value, error):
    with pytest.raises(error, match="output_activation must be None"):
        morvane.Model(2, 1, output_activation=value)


def test_sigmoid_output_stalls_and_linear_output_cures_it(signed_targets):
    x, y, floor = signed_targets
    for _ in range(4):
        _, loss = evolved(x, y, "sigmoid")
        assert loss >= floor * (1.0 - 1e-9)
    cured = [evolved(x, y, "linear")[1] < 0.25 * floor for _ in range(8)]
    assert sum(cured) >= 6, cured


def test_undecided_outputs_stall_exactly_when_they_end_sigmoid(signed_targets):
    x, y, floor = signed_targets
    for _ in range(6):
        model, loss = evolved(x, y, None, epochs=20)
        if output_activations(model) == ["sigmoid"]:
            assert loss >= floor * (1.0 - 1e-9)


def test_saved_file_holds_the_activations_but_not_the_setting(tmp_path):
    fixed = morvane.Model(2, 1, output_activation="linear")
    plain = morvane.Model(2, 1)
    for model in (fixed, plain):
        model.save(str(tmp_path / "model.mrv"))
        loaded = morvane.load(str(tmp_path / "model.mrv"))
        assert loaded.output_activation is None
        assert output_activations(loaded) == output_activations(model)


@pytest.mark.parametrize("name", [None, "relu"])
def test_pickle_and_copy_keep_the_setting(name):
    import copy
    import pickle

    model = morvane.Model(2, 2, output_activation=name)
    for clone in (pickle.loads(pickle.dumps(model)), copy.deepcopy(model)):
        assert clone.output_activation == name
        assert output_activations(clone) == output_activations(model)

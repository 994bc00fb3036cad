"""The optimizer Beta: its options, evolve and func_evolve driven by its
search (new candidates only, weights tuned by the strategy, the layout
changed only when it helps), repeatable seeded runs, and pickling."""
import copy
import pickle
import re

import numpy as np
import pytest

import morvane
from morvane.optimizers import Beta

XOR_X = np.array([[0, 0], [0, 1], [1, 0], [1, 1]], float)
XOR_Y = np.array([[0], [1], [1], [0]], float)


def layout(model):
    return [(node, data["activation"]) for node, data in model.get_nodes()], [
        (source, target) for source, target, _ in model.get_connections()
    ]


def fingerprint(model):
    return repr(model.get_nodes()) + repr(model.get_connections())


def xor_model(seed, optimizer="beta"):
    morvane.set_random_seed(seed)
    model = morvane.Model(2, 1, output_activation="sigmoid")
    model.compile(optimizer=optimizer, loss="mse", metrics=["mae"], monitors=["size"])
    return model


# ---------------------------------------------------------------------------
# The optimizer object


def test_options_and_defaults():
    beta = Beta()
    assert (beta.step_size, beta.population, beta.structure, beta.weight_decay, beta.biases) == (
        None, None, True, 0.0, True)
    beta = Beta(step_size=2.0, population=12, structure=False)
    assert (beta.step_size, beta.population, beta.structure) == (2.0, 12, False)
    assert repr(beta) == "Beta(step_size=2.0, population=12, structure=False)"
    beta = Beta(weight_decay=0.03)
    assert beta.weight_decay == 0.03
    assert repr(beta) == "Beta(step_size=None, population=None, structure=True, weight_decay=0.03)"
    assert repr(Beta(weight_decay=-0.0)) == repr(Beta()) == repr(Beta(biases=True))
    assert repr(Beta(biases=False)) == "Beta(step_size=None, population=None, structure=True, biases=False)"
    assert repr(Beta(weight_decay=0.5, biases=False)).endswith("structure=True, weight_decay=0.5, biases=False)")
    assert Beta.__module__ == "morvane.optimizers"
    assert "evolution strategy" in Beta.__doc__


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"step_size": 0.0}, ValueError, "'step_size' must be None (automatic) or a positive finite number"),
        ({"step_size": float("nan")}, ValueError, "'step_size' must be None (automatic) or a positive finite number"),
        ({"step_size": float("inf")}, ValueError, "'step_size' must be None (automatic) or a positive finite number"),
        ({"population": 1}, ValueError, "'population' must be None (automatic) or from 2"),
        ({"population": 2.5}, TypeError, "integer"),
        ({"step_size": "big"}, TypeError, "must be real number"),
        ({"weight_decay": -0.1}, ValueError, "'weight_decay' must be a finite number >= 0 (got -0.1)"),
        ({"weight_decay": float("nan")}, ValueError, "'weight_decay' must be a finite number >= 0"),
        ({"weight_decay": float("inf")}, ValueError, "'weight_decay' must be a finite number >= 0"),
        ({"weight_decay": None}, TypeError, "must be real number"),
    ],
)
def test_bad_options_are_refused(kwargs, error, message):
    with pytest.raises(error, match=re.escape(message)):
        Beta(**kwargs)


@pytest.mark.parametrize("optimizer", ["beta", Beta(), Beta(population=6)])
def test_compile_takes_beta_by_name_or_object(optimizer):
    model = morvane.Model(2, 1)
    model.compile(optimizer=optimizer, loss="mse")
    history = model.evolve(XOR_X, XOR_Y, pop_size=12, epochs=2, verbose=0)
    assert len(history["loss"]) == 2


@pytest.mark.parametrize("dump", [lambda o: pickle.loads(pickle.dumps(o)), copy.deepcopy, copy.copy])
def test_beta_and_models_compiled_with_it_travel(dump):
    beta = dump(Beta(step_size=0.25, population=7, structure=False, weight_decay=0.5, biases=False))
    assert type(beta) is Beta
    assert (beta.step_size, beta.population, beta.structure, beta.weight_decay, beta.biases) == (
        0.25, 7, False, 0.5, False)

    model = morvane.Model(2, 1)
    model.compile(optimizer=Beta(step_size=0.75), loss="mse")
    again = dump(model)
    morvane.set_random_seed(4)
    first = model.evolve(XOR_X, XOR_Y, pop_size=20, epochs=3, verbose=0)
    morvane.set_random_seed(4)
    second = again.evolve(XOR_X, XOR_Y, pop_size=20, epochs=3, verbose=0)
    assert first == second
    assert fingerprint(model) == fingerprint(again)


@pytest.mark.parametrize("recurrent, step", [(False, 1.0), (True, 0.5)])
def test_the_automatic_step_is_chosen_by_the_networks_kind(recurrent, step):
    def trained(optimizer):
        morvane.set_random_seed(11)
        model = morvane.Model(2, 1, 4, recurrent)
        model.compile(optimizer=optimizer, loss="mse")
        x, y = (XOR_X[:, None, :], XOR_Y[:, None, :]) if recurrent else (XOR_X, XOR_Y)
        history = model.evolve(x, y, pop_size=20, epochs=3, verbose=0)
        return history, fingerprint(model)

    automatic = trained(Beta())
    assert automatic == trained(Beta(step_size=step))
    assert automatic != trained(Beta(step_size=1.5 - step))


def test_the_automatic_step_travels_as_none():
    version, fields = Beta().__reduce__()[2]
    assert fields["step_size"] is None
    beta = Beta(step_size=2.0)
    beta.__setstate__((version, fields))
    assert beta.step_size is None
    beta.__setstate__((version, {key: value for key, value in fields.items() if key != "step_size"}))
    assert beta.step_size is None
    for value, error in [(0.0, ValueError), (float("inf"), ValueError), (1, TypeError)]:
        with pytest.raises(error, match="Cannot restore a morvane.optimizers.Beta: 'step_size'"):
            Beta().__setstate__((version, {**fields, "step_size": value}))


def test_states_pickled_without_weight_decay_have_none_and_bad_ones_are_refused():
    version, fields = Beta(weight_decay=0.5).__reduce__()[2]
    old = dict(fields)
    del old["weight_decay"]
    beta = Beta(weight_decay=0.5)
    beta.__setstate__((version, old))
    assert beta.weight_decay == 0.0
    for value, error in [(-1.0, ValueError), (float("nan"), ValueError), (1, TypeError)]:
        with pytest.raises(error, match="Cannot restore a morvane.optimizers.Beta: 'weight_decay'"):
            Beta().__setstate__((version, {**fields, "weight_decay": value}))


def test_states_pickled_without_the_biases_flag_tune_biases():
    version, fields = Beta(biases=False).__reduce__()[2]
    beta = Beta(biases=False)
    beta.__setstate__((version, {key: value for key, value in fields.items() if key != "biases"}))
    assert beta.biases is True
    with pytest.raises(TypeError, match="Cannot restore a morvane.optimizers.Beta: 'biases' must be bool"):
        Beta().__setstate__((version, {**fields, "biases": 0}))


# ---------------------------------------------------------------------------
# evolve


def test_evolve_solves_xor_and_keeps_alphas_history_keys():
    model = xor_model(seed=1)
    history = model.evolve(XOR_X, XOR_Y, pop_size=50, epochs=40, validation_data=(XOR_X, XOR_Y), verbose=0)
    assert list(history) == ["loss", "mae", "val_loss", "val_mae", "size"]
    assert all(len(values) == 40 for values in history.values())
    assert history["loss"][-1] < 0.02
    assert np.array_equal(np.round(model.predict(XOR_X)), XOR_Y)
    # The best network is kept: the loss never gets worse with one batch.
    assert all(later <= earlier for earlier, later in zip(history["loss"], history["loss"][1:]))
    assert history["size"][-1] == model.size


@pytest.mark.parametrize("verbose", [1, 2])
def test_progress_lines_are_alphas(capfd, verbose):
    shapes = []
    for optimizer in ("alpha", "beta"):
        model = xor_model(seed=2, optimizer=optimizer)
        model.evolve(XOR_X, XOR_Y, pop_size=10, epochs=2, verbose=verbose, validation_data=(XOR_X, XOR_Y))
        shapes.append(re.sub(r"[0-9.e+-]+", "#", capfd.readouterr().out))
    assert "Epoch #/#" in shapes[0]
    assert shapes[0] == shapes[1]


def test_weights_change_sign_and_fixed_layout_stays():
    # A target that needs the opposite signs of the starting weights.
    morvane.set_random_seed(5)
    model = morvane.Model(3, 1, output_activation="linear")
    model.compile(optimizer=Beta(structure=False), loss="mse")
    before = layout(model)
    signs = np.sign([w["weight"] for _, _, w in model.get_connections()])
    x = np.random.RandomState(0).uniform(-1, 1, (50, 3))
    y = (x @ (-2.0 * signs)).reshape(-1, 1) + 0.3
    model.evolve(x, y, pop_size=40, epochs=30, verbose=0)
    assert layout(model) == before
    assert model.evaluate(x, y)[0] < 1e-6


def ridge_fit(x, y, decay):
    """Weights and bias minimising mean((x w + b - y)^2) + decay |w|^2."""
    centred = x - x.mean(axis=0)
    weights = np.linalg.solve(centred.T @ centred / len(x) + decay * np.eye(x.shape[1]),
                              centred.T @ (y - y.mean()) / len(x))
    return weights, float(y.mean() - x.mean(axis=0) @ weights)


@pytest.mark.parametrize("decay", [0.0, 0.5])
def test_weight_decay_reaches_ridge_regressions_fit_and_reports_the_plain_loss(decay):
    rng = np.random.RandomState(4)
    x = rng.normal(size=(60, 3))
    y = x @ np.array([2.0, -1.0, 0.5]) + 0.7 + 0.3 * rng.normal(size=60)
    morvane.set_random_seed(12)
    model = morvane.Model(3, 1, output_activation="linear")
    model.compile(optimizer=Beta(structure=False, weight_decay=decay), loss="mse")
    history = model.evolve(x, y[:, None], pop_size=60, epochs=40, verbose=0)
    weights, bias = ridge_fit(x, y, decay)
    found = {source: data["weight"] for source, _, data in model.get_connections()}
    assert np.allclose([found[i] for i in range(3)], weights, atol=1e-3)
    assert model.get_nodes()[-1][1]["bias"] == pytest.approx(bias, abs=1e-3)
    # The history holds the loss the model has, without the penalty.
    assert history["loss"][-1] == pytest.approx(model.evaluate(x, y[:, None])[0], rel=1e-12)


def test_no_weight_decay_and_tuned_biases_are_the_default_search_bit_for_bit():
    runs = []
    for optimizer in (Beta(), Beta(weight_decay=0.0), Beta(biases=True)):
        model = xor_model(seed=13, optimizer=optimizer)
        runs.append((model.evolve(XOR_X, XOR_Y, pop_size=30, epochs=6, verbose=0), fingerprint(model)))
    assert runs[0] == runs[1] == runs[2]


def non_input_biases(network):
    return [data["bias"] for node, data in network.get_nodes()[network.inputs:]]


@pytest.mark.parametrize("recurrent", [False, True])
def test_held_biases_stay_zero_while_weights_and_layouts_change(recurrent):
    # An odd target: y(-x) = -y(x), which tanh nodes fit without biases.
    x = np.random.RandomState(5).uniform(-1, 1, (40, 2))
    y = np.tanh(1.5 * x[:, :1] - x[:, 1:]) + 0.5 * x[:, :1]
    morvane.set_random_seed(10)
    model = morvane.Model(2, 1, size=4, recurrent=recurrent, output_activation="linear")
    assert any(non_input_biases(model))
    model.compile(optimizer=Beta(biases=False, population=6))
    seen, layouts = [], set()

    def fitness(genomes):
        seen.extend(non_input_biases(genome) for genome in genomes)
        layouts.update(repr(layout(genome)) for genome in genomes)
        scores = []
        for genome in genomes:
            genome.clear()
            scores.append(np.mean((genome.predict(x) - y) ** 2))
        return np.array(scores)

    history = model.func_evolve(fitness, pop_size=30, epochs=40, verbose=0)
    assert len(seen) >= 1000 and len(layouts) > 1
    assert all(value == 0.0 for biases in seen for value in biases)
    assert all(value == 0.0 for value in non_input_biases(model))
    assert history["loss"][-1] < 0.01 * np.mean(y ** 2)


def test_layout_grows_only_when_it_helps():
    # A linear target: a hidden node never helps a linear output.
    morvane.set_random_seed(6)
    model = morvane.Model(2, 1, output_activation="linear")
    model.compile(optimizer="beta", loss="mse")
    x = np.random.RandomState(1).uniform(-1, 1, (40, 2))
    model.evolve(x, x @ np.array([[1.5], [-0.5]]), pop_size=50, epochs=30, verbose=0)
    assert model.size == 3
    # XOR needs at least one hidden node.
    model = xor_model(seed=3)
    model.evolve(XOR_X, XOR_Y, pop_size=50, epochs=40, verbose=0)
    assert model.size > 3


def test_fixed_output_activation_stays():
    model = xor_model(seed=7)
    model.evolve(XOR_X, XOR_Y, pop_size=50, epochs=30, verbose=0)
    assert model.get_nodes()[-1][1]["activation"] == "sigmoid"


def test_several_batches_and_recurrent_series():
    morvane.set_random_seed(8)
    model = morvane.Model(1, 1, size=4, recurrent=True, output_activation="linear")
    model.compile(optimizer="beta", loss="mse")
    rng = np.random.RandomState(2)
    x = rng.uniform(-1, 1, (30, 5, 1))
    y = np.cumsum(x, axis=1)  # needs the recurrent state
    history = model.evolve(x, y, pop_size=30, batch_size=10, epochs=15, verbose=0)
    assert len(history["loss"]) == 15
    assert history["loss"][-1] < history["loss"][0]


@pytest.mark.parametrize("recurrent", [False, True])
def test_seeded_runs_repeat_at_any_thread_count(threads_restored, recurrent):
    x = np.random.RandomState(3).uniform(-1, 1, (20, 3, 3))
    y = np.sin(x.sum(axis=2, keepdims=True))
    if not recurrent:
        x, y = x.reshape(-1, 3), y.reshape(-1, 1)
    results = []
    for threads in (1, 2, 1):
        morvane.set_num_threads(threads)
        morvane.set_random_seed(11)
        model = morvane.Model(3, 1, size=5, recurrent=recurrent)
        model.compile(optimizer="beta", loss="mse")
        history = model.evolve(x, y, pop_size=30, epochs=8, verbose=0)
        results.append((history, fingerprint(model)))
    assert results[0] == results[1] == results[2]


# ---------------------------------------------------------------------------
# func_evolve


def test_func_evolve_scores_only_new_genomes_lower_is_better():
    morvane.set_random_seed(9)
    model = morvane.Model(2, 1, output_activation="sigmoid")
    model.compile(optimizer=Beta(population=8))
    calls = []
    seen = set()

    def fitness(genomes):
        calls.append(len(genomes))
        for genome in genomes:
            key = repr(genome.get_nodes()) + repr(genome.get_connections())
            assert key not in seen  # no network is scored twice
            seen.add(key)
        return np.array([np.sum((g.predict(XOR_X) - XOR_Y) ** 2) for g in genomes])

    history = model.func_evolve(fitness, pop_size=20, epochs=60, verbose=0)
    # 20 per epoch in generations of 8: three calls of 8 each.
    assert calls[:3] == [8, 8, 8]
    assert len(calls) == 3 * 60
    assert history["loss"][-1] < 0.1
    assert np.array_equal(np.round(model.predict(XOR_X)), XOR_Y)


def test_func_evolve_repeats_and_validation(threads_restored):
    def run(threads):
        morvane.set_num_threads(threads)
        morvane.set_random_seed(10)
        model = morvane.Model(2, 1, size=4)
        model.compile(optimizer="beta", monitors=["size"])
        fitness = lambda gs: np.array([float(np.sum((g.predict(XOR_X) - XOR_Y) ** 2)) for g in gs])
        history = model.func_evolve(fitness, pop_size=15, epochs=5, verbose=0, validation_func=lambda g: 1.5)
        return history, fingerprint(model)

    first = run(1)
    assert list(first[0]) == ["loss", "val_loss", "size"]
    assert first[0]["val_loss"] == [1.5] * 5
    assert first == run(2)


def test_func_evolve_error_leaves_model_unchanged():
    model = morvane.Model(2, 1)
    model.compile(optimizer="beta")
    before = fingerprint(model)
    calls = []

    def fitness(genomes):
        calls.append(1)
        if len(calls) == 3:
            raise KeyError("stop")
        return np.zeros(len(genomes))

    with pytest.raises(KeyError):
        model.func_evolve(fitness, pop_size=10, epochs=5, verbose=0)
    assert fingerprint(model) == before
    with pytest.raises(ValueError, match="one score per genome"):
        model.func_evolve(lambda gs: np.zeros(len(gs) + 1), pop_size=10, epochs=1, verbose=0)


def test_per_call_seed_repeats_both_loops():
    start = morvane.Model(2, 1, size=4)
    start.compile(optimizer="beta", loss="mse")

    def run(seed):
        model = copy.deepcopy(start)
        history = model.evolve(XOR_X, XOR_Y, pop_size=20, epochs=3, verbose=0, seed=seed)
        fitness = lambda gs: np.array([float(np.sum((g.predict(XOR_X) - XOR_Y) ** 2)) for g in gs])
        history.update(model.func_evolve(fitness, pop_size=20, epochs=3, verbose=0, seed=seed))
        return history, fingerprint(model)

    morvane.set_random_seed(1)
    first = run(21)
    morvane.set_random_seed(2)
    assert run(21) == first
    assert run(22) != first

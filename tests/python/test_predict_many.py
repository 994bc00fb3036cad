"""morvane.predict_many: many networks on one input array in one call gives
what predict gives for each, leaves each one's recurrent state as predict
would, and refuses lists it cannot serve."""
import pickle
import signal

import numpy as np
import pytest

import morvane
import mrv_format


def genomes_of(model, count):
    """Genomes as a fitness function receives them."""
    seen = []

    def fitness(genomes):
        seen.extend(genomes)
        return np.zeros(len(genomes))

    model.func_evolve(fitness, pop_size=count, epochs=1, verbose=0)
    return seen[:count]


def members(recurrent, inputs=3, outputs=2):
    """Models and genomes of different sizes, one model listed twice: its
    second pass continues from the state its first one left.  Twins (copies
    with the same genes) come alone, listed twice like their original, and
    with another state, which a recurrent network carries into its pass."""
    morvane.set_random_seed(11)
    models = [morvane.Model(inputs, outputs, size=inputs + outputs + k, recurrent=recurrent) for k in range(4)]
    twin, listed_twice, alone = pickle.loads(pickle.dumps([models[2], models[1], models[1]]))
    moved_on = pickle.loads(pickle.dumps(models[3]))
    moved_on.predict(np.full((inputs,), 0.7))
    return (models + genomes_of(models[0], 5) + [models[1], twin, listed_twice, alone, moved_on, listed_twice]
            + [pickle.loads(pickle.dumps(models[3]))])


def one_by_one(items, x):
    copies = pickle.loads(pickle.dumps(items))
    return np.stack([item.predict(x) for item in copies]), copies


# Shapes of x: one sample, rows (one series for a recurrent network), series
# of steps; the large one is long enough to run without the interpreter lock.
CASES = [(False, (3,)), (False, (50, 3)), (False, (40000, 3)),
         (True, (3,)), (True, (7, 3)), (True, (6, 5, 3)), (True, (3000, 6, 3))]


@pytest.mark.parametrize("recurrent, shape", CASES)
@pytest.mark.parametrize("threads", [1, 2])
def test_each_result_and_state_equal_predict_one_by_one(threads_restored, recurrent, shape, threads):
    morvane.set_num_threads(threads)
    items = members(recurrent)
    x = np.random.default_rng(4).uniform(-2.0, 2.0, shape)
    expected, copies = one_by_one(items, x)
    got = morvane.predict_many(items, x)
    assert got.shape == (len(items),) + expected.shape[1:] and got.dtype == np.float64
    assert np.array_equal(got, expected)
    # The state each network keeps shows in what it predicts next.
    step = np.full((3,), 0.5)
    assert np.array_equal(np.stack([item.predict(step) for item in items]),
                          np.stack([copy.predict(step) for copy in copies]))


def test_takes_any_sequence_and_any_array_like():
    items = members(False)
    x = [[0.1, 0.2, 0.3], [1.0, -1.0, 0.5]]
    assert np.array_equal(morvane.predict_many(tuple(items), x), morvane.predict_many(items, np.array(x)))


def test_a_fitness_function_scores_the_population_in_one_call():
    rng = np.random.default_rng(0)
    x = rng.uniform(-1.0, 1.0, (64, 2))
    y = x[:, :1] * x[:, 1:]

    def fitness(genomes):
        return np.mean((morvane.predict_many(genomes, x) - y) ** 2, axis=(1, 2))

    def fitness_one_by_one(genomes):
        return np.array([np.mean((genome.predict(x) - y) ** 2) for genome in genomes])

    histories = []
    for function in (fitness, fitness_one_by_one):
        morvane.set_random_seed(3)
        model = morvane.Model(2, 1)
        histories.append(model.func_evolve(function, pop_size=20, epochs=5, verbose=0)["loss"])
    assert histories[0] == histories[1]


@pytest.mark.parametrize("genomes, x, error, message", [
    ([], np.zeros((2, 3)), ValueError, "at least one"),
    (5, np.zeros((2, 3)), TypeError, "a list of Genome or Model"),
    (["model"], np.zeros((2, 3)), TypeError, "item 0 is a str"),
    ("models", np.zeros((2, 3)), TypeError, "item 0 is a str"),
    ([morvane.Model(3, 2), morvane.Model(3, 1)], np.zeros((2, 3)), ValueError,
     "item 1 has 3 inputs and 1 outputs"),
    ([morvane.Model(3, 2), morvane.Model(2, 2)], np.zeros((2, 3)), ValueError,
     "item 0 has 3 inputs and 2 outputs, item 1 has 2 inputs"),
    ([morvane.Model(3, 2)], np.zeros((2, 4)), ValueError, "inputs"),
    ([morvane.Model(3, 2)], np.zeros((2, 2, 3)), ValueError, "2 dimensions"),
    ([morvane.Model(3, 2), morvane.Genome(3, 2)], np.zeros((2, 3)), RuntimeError, "no network"),
])
def test_refuses_what_it_cannot_serve(genomes, x, error, message):
    with pytest.raises(error, match=message):
        morvane.predict_many(genomes, x)


def test_an_interrupt_stops_a_long_call_and_leaves_the_states():
    morvane.set_random_seed(5)
    models = [morvane.Model(2, 1, size=40, recurrent=True) for _ in range(4)]
    x = np.random.RandomState(2).uniform(-1, 1, (2_000_000, 2))
    for model in models:
        model.predict(x[:10])
    before = pickle.dumps(models)

    def raise_interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, raise_interrupt)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        with pytest.raises(KeyboardInterrupt):
            morvane.predict_many(models, x)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert pickle.dumps(models) == before


def out_layouts(shape):
    """Arrays of `shape` laid out in different ways, filled with junk."""
    yield "C order", np.full(shape, np.nan)
    yield "Fortran order", np.asfortranarray(np.full(shape, np.nan))
    yield "every other network", np.full((2 * shape[0],) + shape[1:], np.nan)[::2]
    yield "reversed", np.full(shape, np.nan)[::-1]


@pytest.mark.parametrize("recurrent, shape", [(False, (50, 3)), (False, (40000, 3)), (True, (6, 5, 3)),
                                              (True, (3,))])
@pytest.mark.parametrize("threads", [1, 2])
def test_out_receives_the_predictions_in_any_layout(threads_restored, recurrent, shape, threads):
    morvane.set_num_threads(threads)
    items = members(recurrent)
    x = np.random.default_rng(6).uniform(-2.0, 2.0, shape)
    expected, copies = one_by_one(items, x)
    step = np.full((3,), 0.5)
    for name, out in out_layouts(expected.shape):
        trial = pickle.loads(pickle.dumps(items))
        assert morvane.predict_many(trial, x, out=out) is out, name
        assert np.array_equal(out, expected), name
        assert np.array_equal(np.stack([item.predict(step) for item in trial]),
                              np.stack([copy.predict(step) for copy in pickle.loads(pickle.dumps(copies))])), name


def test_out_may_share_memory_with_x():
    items = members(False)
    buffer = np.random.default_rng(8).uniform(-1.0, 1.0, 2000)
    x = buffer[:150].reshape(50, 3)
    expected = morvane.predict_many(pickle.loads(pickle.dumps(items)), x.copy())
    out = buffer[100:100 + expected.size].reshape(expected.shape)
    assert morvane.predict_many(items, x, out=out) is out
    assert np.array_equal(out, expected)


@pytest.mark.parametrize("out, error, message", [
    ([[[0.0, 0.0]] * 4], TypeError, "out must be a NumPy array, not list"),
    (np.zeros((2, 4, 2), dtype=np.float32), TypeError, "dtype float64 in native byte order \\(got float32\\)"),
    (np.zeros((2, 4, 2), dtype=">f8"), TypeError, "native byte order"),
    (np.zeros((4, 2)), ValueError, "shape of the predictions, \\(2, 4, 2\\) \\(got \\(4, 2\\)\\)"),
    (np.zeros((3, 4, 2)), ValueError, "\\(got \\(3, 4, 2\\)\\)"),
])
def test_an_out_that_cannot_take_the_predictions_is_refused(out, error, message):
    items = [morvane.Model(3, 2), morvane.Model(3, 2, size=7)]
    x = np.ones((4, 3))
    with pytest.raises(error, match=message):
        morvane.predict_many(items, x, out=out)


def test_a_read_only_out_is_refused_and_out_is_keyword_only():
    items = [morvane.Model(3, 2)]
    x = np.ones((4, 3))
    out = np.zeros((1, 4, 2))
    out.flags.writeable = False
    with pytest.raises(ValueError, match="out must be writeable"):
        morvane.predict_many(items, x, out=out)
    assert np.all(out == 0.0)
    with pytest.raises(TypeError):
        morvane.predict_many(items, x, np.zeros((1, 4, 2)))


# Networks that differ only where cheap sums of their weights agree:
# weights (t, 1 - 2t, t) all add up to 1, and to 2 weighted by position, and
# there are more of them than one network is compared with; then a weight
# of 0.0 against one of -0.0.  True twins (copies) come last.
NEAR_TWIN_WEIGHTS = [[(0, 3, float(t)), (1, 3, 1.0 - 2.0 * t), (2, 3, float(t))] for t in range(10)]
NEAR_TWIN_WEIGHTS += [[(0, 3, 0.0), (1, 3, 1.0)], [(0, 3, -0.0), (1, 3, 1.0)]]


@pytest.mark.parametrize("recurrent", [False, True])
def test_near_twins_each_get_their_own_predictions(tmp_path, recurrent):
    items = []
    for k, records in enumerate(NEAR_TWIN_WEIGHTS):
        path = tmp_path / f"near_{k}.mrv"
        path.write_bytes(mrv_format.pack(3, 1, [0.0] * 4, [3] * 4, records, recurrent=recurrent))
        items.append(morvane.load(str(path)))
    items += pickle.loads(pickle.dumps(items[:3]))
    x = np.random.default_rng(8).uniform(-1.0, 1.0, (64, 3))
    expected, _ = one_by_one(items, x)
    got = morvane.predict_many(items, x)
    assert np.array_equal(got.view(np.uint64), expected.view(np.uint64))

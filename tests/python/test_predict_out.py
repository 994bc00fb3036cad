"""predict(x, out=...): the predictions written into the caller's array,
whatever its memory layout, equal to a plain predict's, state included; an
array that cannot take them is refused before anything runs."""
import pickle

import numpy as np
import pytest

import morvane


def layouts(shape):
    """Arrays of `shape` laid out in different ways, filled with junk."""
    rows = shape[0]
    tail = shape[1:]
    yield "C order", np.full(shape, np.nan)
    yield "Fortran order", np.asfortranarray(np.full(shape, np.nan))
    yield "every other row", np.full((2 * rows,) + tail, np.nan)[::2]
    yield "reversed rows", np.full(shape, np.nan)[::-1]


CASES = [(False, (40, 3)), (False, (3,)), (True, (7, 3)), (True, (5, 6, 3)), (False, (9000, 3))]


@pytest.mark.parametrize("recurrent, shape", CASES)
def test_out_receives_what_predict_returns_in_any_layout(recurrent, shape):
    morvane.set_random_seed(2)
    model = morvane.Model(3, 2, size=8, recurrent=recurrent)
    x = np.random.default_rng(1).uniform(-1.0, 1.0, shape)
    step = np.full((3,), 0.25)
    for name, out in layouts(model.predict(x).shape):
        trial, reference = (pickle.loads(pickle.dumps(model)) for _ in range(2))
        assert trial.predict(x, out=out) is out, name
        assert np.array_equal(out, reference.predict(x)), name
        # The state left behind is the one a plain predict leaves.
        assert np.array_equal(trial.predict(step), reference.predict(step)), name


@pytest.mark.parametrize("threads", [1, 2])
def test_a_large_out_from_any_start_receives_exactly_the_predictions(threads_restored, threads):
    # Past 16 MiB the predictions stream into a caller's array, in whole
    # vectors from its first 32-byte boundary: every start is tried.
    morvane.set_num_threads(threads)
    morvane.set_random_seed(5)
    model = morvane.Model(3, 10, size=16)
    x = np.random.default_rng(6).uniform(-1.0, 1.0, (210_001, 3))
    expected = model.predict(x)
    assert expected.nbytes > 16 << 20
    memory = np.full(expected.size + 4, np.nan)
    for start in range(4):
        out = memory[start:start + expected.size].reshape(expected.shape)
        assert model.predict(x, out=out) is out
        assert np.array_equal(out, expected), start
        assert np.isnan(memory[:start]).all() and np.isnan(memory[start + expected.size:]).all(), start
        memory[:] = np.nan


def test_out_may_be_the_input_itself_and_genomes_take_it_too():
    morvane.set_random_seed(4)
    model = morvane.Model(3, 3, size=7)
    x = np.random.default_rng(3).uniform(-1.0, 1.0, (50, 3))
    expected = model.predict(x)
    assert model.predict(x, out=x) is x
    assert np.array_equal(x, expected)

    genomes = []
    model.func_evolve(lambda g: genomes.extend(g) or np.zeros(len(g)), pop_size=2, epochs=1, verbose=0)
    out = np.empty((50, 3))
    assert np.array_equal(genomes[0].predict(expected, out=out), genomes[0].predict(expected))


@pytest.mark.parametrize("out, error, message", [
    ([[0.0, 0.0]] * 4, TypeError, "out must be a NumPy array, not list"),
    (np.zeros((4, 2), dtype=np.float32), TypeError, "dtype float64 in native byte order \\(got float32\\)"),
    (np.zeros((4, 2), dtype=">f8"), TypeError, "native byte order"),
    (np.zeros((4, 3)), ValueError, "shape of the predictions, \\(4, 2\\) \\(got \\(4, 3\\)\\)"),
    (np.zeros((8,)), ValueError, "\\(got \\(8,\\)\\)"),
    (np.zeros((4, 2)).view(), None, None),
])
def test_an_out_that_cannot_take_the_predictions_is_refused(out, error, message):
    model = morvane.Model(3, 2)
    x = np.ones((4, 3))
    if error is None:
        assert model.predict(x, out=out) is out
        return
    with pytest.raises(error, match=message):
        model.predict(x, out=out)


def test_a_read_only_out_is_refused_and_out_is_keyword_only():
    model = morvane.Model(3, 2)
    x = np.ones((4, 3))
    out = np.zeros((4, 2))
    out.flags.writeable = False
    with pytest.raises(ValueError, match="out must be writeable"):
        model.predict(x, out=out)
    with pytest.raises(TypeError):
        model.predict(x, None, 0, np.zeros((4, 2)))

"""predict, evaluate, evolve's reported losses and the genomes that
func_evolve hands out all run the same engine code, so their numbers agree
exactly; and array dimensions are read in full, never truncated."""
import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import morvane


def plain_mse(outputs, targets):
    """The mean over samples of each sample's mean squared error, added one
    value at a time in order, as the engine adds them."""
    total = 0.0
    for out, target in zip(outputs.reshape(len(outputs), -1, outputs.shape[-1]),
                           targets.reshape(len(targets), -1, targets.shape[-1])):
        for o, t in zip(out[-len(target):], target):
            term = 0.0
            for a, b in zip(t, o):
                term += (a - b) * (a - b)
            total += term / len(t)
    return total / (targets.shape[0] * (targets.shape[1] if targets.ndim == 3 else 1))


@pytest.mark.parametrize("recurrent, x_shape, y_shape", [
    (False, (700, 3), (700, 2)),
    (True, (40, 5, 3), (40, 1, 2)),
    (True, (40, 5, 3), (40, 5, 2)),
])
def test_predict_and_evaluate_agree_exactly(recurrent, x_shape, y_shape):
    rng = np.random.default_rng(1)
    model = morvane.Model(3, 2, size=9, recurrent=recurrent)
    model.compile(loss="mse")
    x = rng.normal(size=x_shape)
    y = rng.normal(size=y_shape)
    assert model.evaluate(x, y) == [plain_mse(model.predict(x), y)]


def test_func_evolve_genomes_score_as_evaluate_does():
    rng = np.random.default_rng(2)
    x = rng.uniform(-1.0, 1.0, (300, 2))
    y = np.sin(x[:, :1]) * x[:, 1:]

    def fitness(genomes):
        return [plain_mse(genome.predict(x), y) for genome in genomes]

    model = morvane.Model(2, 1, size=6)
    model.compile(loss="mse")
    history = model.func_evolve(fitness, pop_size=6, epochs=4, verbose=0)
    assert model.evaluate(x, y) == [history["loss"][-1]]


HUGE = 2**32 + 2


def zeros(shape):
    """An array of any shape that takes no memory: every element is one."""
    return as_strided(np.zeros(1), shape=shape, strides=(0,) * len(shape))


def test_a_huge_last_dimension_is_reported_in_full():
    model = morvane.Model(2, 1)
    with pytest.raises(ValueError, match=rf"Expected last dimension of x \({HUGE}\)"):
        model.predict(zeros((1, HUGE)))


def test_rows_beyond_32_bits_are_compared_in_full():
    model = morvane.Model(2, 1)
    model.compile(loss="mse")
    with pytest.raises(ValueError, match=r"Expected first dimension of x \(4294967297\) to be equal to the "
                                         r"first dimension of y \(1\)"):
        model.evaluate(zeros((2**32 + 1, 2)), np.zeros((1, 1)))


@pytest.mark.parametrize("call", ["predict", "evaluate", "evolve"])
def test_more_rows_than_the_engine_indexes_are_refused(call):
    model = morvane.Model(2, 1)
    model.compile(loss="mse")
    x = zeros((2**31, 2))
    y = zeros((2**31, 1))
    with pytest.raises(ValueError, match=r"The array x(_train)? has 2147483648 entries in dimension 0; the largest "
                                         r"dimension supported is 2147483647\."):
        if call == "predict":
            model.predict(x)
        elif call == "evaluate":
            model.evaluate(x, y)
        else:
            model.evolve(x, y, epochs=1, verbose=0)

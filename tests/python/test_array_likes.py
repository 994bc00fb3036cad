"""Data as users hold it: lists, pandas DataFrames and Series, float32
arrays and memory maps work wherever NumPy arrays do, a 1-D target of a
one-output model is a column, and shape errors say which reshape helps."""
import sys

import numpy as np
import pytest

import morvane

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def arrays():
    rng = np.random.default_rng(4)
    x = rng.uniform(-1.0, 1.0, (25, 3))
    return x, x[:, :1] - 0.5 * x[:, 1:2]


def forms(tmp_path, x, y):
    """The same data in the forms users have it in, as (x, y) pairs."""
    mapped = np.lib.format.open_memmap(tmp_path / "x.npy", mode="w+", dtype=np.float64, shape=x.shape)
    mapped[:] = x
    return {
        "lists": (x.tolist(), y.tolist()),
        "dataframe": (pd.DataFrame(x, columns=["a", "b", "c"]), pd.DataFrame(y, columns=["t"])),
        "series target": (pd.DataFrame(x), pd.Series(y[:, 0])),
        "1-D target": (x, y[:, 0]),
        "float32": (x.astype(np.float32), y.astype(np.float32)),
        "memmap": (mapped, y),
    }


@pytest.fixture
def model():
    model = morvane.Model(3, 1, size=6, output_activation="linear")
    model.compile(loss="mse", metrics=["mae"])
    return model


def test_every_form_scores_and_predicts_like_the_array(tmp_path, arrays, model):
    x, y = arrays
    for name, (x_form, y_form) in forms(tmp_path, x, y).items():
        exact = np.asarray(x_form, dtype=np.float64)
        assert model.evaluate(x_form, y_form) == model.evaluate(exact, np.asarray(y_form, float).reshape(-1, 1)), name
        np.testing.assert_array_equal(model.predict(x_form), model.predict(exact), err_msg=name)


def test_every_form_trains_and_validates(tmp_path, arrays, model):
    x, y = arrays
    for name, (x_form, y_form) in forms(tmp_path, x, y).items():
        history = model.evolve(x_form, y_form, pop_size=4, epochs=2, verbose=0, validation_data=(x_form, y_form))
        assert len(history["val_loss"]) == 2, name


def test_fitness_functions_may_predict_on_lists(arrays):
    x, y = arrays
    model = morvane.Model(3, 1)
    model.func_evolve(lambda genomes: np.array([np.mean((g.predict(x.tolist()) - y) ** 2) for g in genomes]),
                      pop_size=3, epochs=1, verbose=0)


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exception notes arrived in Python 3.11")
@pytest.mark.parametrize("recurrent, x_shape, y_shape, message, hint, fixed", [
    (False, (20,), (20, 1), "Expected x and y to have the same number of dimensions.",
     "x.reshape(20, 1) (one input value per sample)", ((20, 1), (20, 1))),
    (False, (1, 20), (20, 1), "Expected first dimension of x (1) to be equal to the first dimension of y (20)",
     "x.T (samples as rows)", ((20, 1), (20, 1))),
    (True, (6, 1), (6, 1), "Expected x and y to have 3 dimensions (n_series, n_samples, n_inputs or n_outputs)",
     "x.reshape(1, 6, 1) and y.reshape(1, 6, 1) (one series of 6 samples)", ((1, 6, 1), (1, 6, 1))),
    (True, (4, 6, 1), (4, 6), "Expected x and y to have the same number of dimensions.",
     "y.reshape(4, 6, 1)", ((4, 6, 1), (4, 6, 1))),
    (True, (4, 6, 1), (4,), "Expected x and y to have the same number of dimensions.",
     "y.reshape(4, 1, 1) (one target per series)", ((4, 6, 1), (4, 1, 1))),
])
def test_shape_errors_keep_their_message_and_hint_at_a_reshape(recurrent, x_shape, y_shape, message, hint, fixed):
    model = morvane.Model(1, 1, recurrent=recurrent)
    model.compile(loss="mse")
    with pytest.raises(ValueError) as error:
        model.evaluate(np.zeros(x_shape), np.zeros(y_shape))
    assert str(error.value) == message
    assert error.value.__notes__ == [f"Hint: try {hint}."]
    model.evaluate(np.zeros(fixed[0]), np.zeros(fixed[1]))


def test_no_hint_where_no_reshape_helps():
    model = morvane.Model(3, 1)
    model.compile(loss="mse")
    with pytest.raises(ValueError) as error:
        model.evaluate(np.zeros((5, 4)), np.zeros((5, 1)))
    assert not getattr(error.value, "__notes__", [])

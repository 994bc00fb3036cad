"""Mistakes in the data caught before any work, with messages that say how
to fix them: NaN and infinity, non-numbers, targets binary_crossentropy
cannot take, DataFrame columns in another order, and the notes added to
messages whose text is fixed."""
import re

import numpy as np
import pytest

import morvane

pd = pytest.importorskip("pandas")


def compiled(inputs=2, outputs=1, loss="mse", recurrent=False):
    model = morvane.Model(inputs, outputs, recurrent=recurrent)
    model.compile(loss=loss)
    return model


def notes(error):
    return "\n".join(getattr(error, "__notes__", []))


@pytest.mark.parametrize("bad, text", [(np.nan, "NaN"), (np.inf, "inf"), (-np.inf, "-inf")])
@pytest.mark.parametrize("where, name, index", [
    ("x", "x_train", "(3, 1)"),
    ("y", "y_train", "(3, 0)"),
    ("x_val", "validation_data[0]", "(3, 1)"),
    ("y_val", "validation_data[1]", "(3, 0)"),
])
def test_non_finite_training_data_is_refused_before_any_work(bad, text, where, name, index):
    arrays = {"x": np.zeros((6, 2)), "y": np.zeros((6, 1)), "x_val": np.zeros((6, 2)), "y_val": np.zeros((6, 1))}
    arrays[where][3, -1] = bad
    model = compiled()
    before = model.get_connections()
    with pytest.raises(ValueError, match=f"^{re.escape(f'{name} holds {text} at index {index};')}"):
        model.evolve(arrays["x"], arrays["y"], pop_size=2, epochs=1, verbose=0,
                     validation_data=(arrays["x_val"], arrays["y_val"]))
    assert model.get_connections() == before and model.history is None


def test_non_finite_series_name_their_three_dimensional_index(capfd):
    x = np.zeros((2, 3, 1))
    x[1, 2, 0] = np.nan
    with pytest.raises(ValueError, match=r"x_train holds NaN at index \(1, 2, 0\)"):
        compiled(1, 1, recurrent=True).evolve(x, np.zeros((2, 1, 1)), pop_size=2, epochs=1)
    assert capfd.readouterr().out == ""


def test_predict_and_evaluate_still_propagate_nan():
    # relu, a drawn output activation, turns NaN into 0: a fixed one shows what the sums carry.
    model = morvane.Model(2, 1, output_activation="sigmoid")
    model.compile(loss="mse")
    x = np.array([[np.nan, 0.0], [0.0, 0.0]])
    assert np.isnan(model.predict(x)[0, 0]) and np.isfinite(model.predict(x)[1, 0])
    assert np.isnan(model.evaluate(x, np.zeros((2, 1)))[0])


def test_strings_name_the_argument_and_the_dataframe_column():
    frame = pd.DataFrame({"age": [30.0, 40.0], "city": ["Oslo", "Rome"], "size": [1, 2]})
    model = compiled(3, 1)
    with pytest.raises(TypeError, match=r"^x_train holds values that are not numbers \(DataFrame column 'city'\)"):
        model.evolve(frame, np.zeros(2), pop_size=2, epochs=1, verbose=0)
    with pytest.raises(TypeError, match=r"^y holds values that are not numbers \(Series 'label'\)"):
        model.evaluate(np.zeros((2, 3)), pd.Series(["a", "b"], name="label"))
    with pytest.raises(TypeError, match=r"^x holds values that are not numbers, of dtype <U1"):
        model.predict([["a", "b", "c"]])


@pytest.mark.parametrize("where, name", [("x_val", "validation_data[0]"), ("y_val", "validation_data[1]")])
@pytest.mark.parametrize("values, text", [([["a", "b"]], "values that are not numbers"), ([[1j, 0j]], "complex numbers")])
def test_validation_data_that_is_not_numbers_names_its_argument(where, name, values, text):
    arrays = {"x_val": np.zeros((1, 2)), "y_val": np.zeros((1, 1))}
    arrays[where] = np.array(values)[:, :arrays[where].shape[1]]
    with pytest.raises(TypeError, match=f"^{re.escape(name)} holds {text}"):
        compiled().evolve(np.zeros((2, 2)), np.zeros((2, 1)), pop_size=2, epochs=1, verbose=0,
                          validation_data=(arrays["x_val"], arrays["y_val"]))


@pytest.mark.parametrize("target", [-0.5, 2.0])
def test_binary_crossentropy_refuses_targets_outside_zero_one(target):
    model = compiled(loss="binary_crossentropy")
    y = np.array([[0.0], [1.0], [target], [0.5]])
    with pytest.raises(ValueError, match=r"y_train holds .* at index \(2, 0\), outside \[0, 1\]"):
        model.evolve(np.zeros((4, 2)), y, pop_size=2, epochs=1, verbose=0)
    with pytest.raises(ValueError, match=r"outside \[0, 1\]"):
        model.evaluate(np.zeros((4, 2)), y)
    with pytest.raises(ValueError, match=r"validation_data\[1\] holds"):
        model.evolve(np.zeros((4, 2)), np.ones((4, 1)), pop_size=2, epochs=1, verbose=0,
                     validation_data=(np.zeros((4, 2)), y))
    # Other losses take any target.
    compiled(loss="mse").evolve(np.zeros((4, 2)), y, pop_size=2, epochs=1, verbose=0)


def test_dataframe_columns_are_remembered_and_checked():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(10, 3)), columns=["a", "b", "c"])
    model = compiled(3, 1)
    assert not hasattr(model, "feature_names_in_")
    model.evolve(frame, frame["a"] - frame["c"], pop_size=2, epochs=1, verbose=0)
    assert list(model.feature_names_in_) == ["a", "b", "c"]
    assert np.array_equal(model.predict(frame), model.predict(frame.to_numpy()))
    with pytest.raises(ValueError, match="same columns in another order") as raised:
        model.predict(frame[["c", "b", "a"]])
    assert "x[model.feature_names_in_]" in str(raised.value)
    np.testing.assert_array_equal(model.predict(frame[["c", "b", "a"]][model.feature_names_in_]),
                                  model.predict(frame))
    with pytest.raises(ValueError, match=r"missing \['c'\]; not seen in evolve \['d'\]"):
        model.evaluate(frame.rename(columns={"c": "d"}), np.zeros(10))
    # Plain arrays carry no names and are not checked; evolving on them forgets the names.
    model.predict(frame.to_numpy())
    model.evolve(frame.to_numpy(), np.zeros(10), pop_size=2, epochs=1, verbose=0)
    assert not hasattr(model, "feature_names_in_")
    model.predict(frame[["c", "b", "a"]])


@pytest.mark.parametrize("call, message, note", [
    (lambda m: m.compile(loss="crossentropy"), "Loss 'crossentropy' not known.\n", '"mse", "mae"'),
    (lambda m: m.compile(loss="mse", metrics=["acc"]), "Metric 'acc' not known.\n", '"accuracy"'),
    (lambda m: m.compile(optimizer="adam"), "Optimizer 'adam' not known.\n", 'Valid optimizer names: "alpha", "beta".'),
    (lambda m: m.compile(monitors=["nodes"]), "Monitor 'nodes' not known.\n", 'Valid monitor names: "size".'),
])
def test_unknown_names_keep_their_message_and_note_the_valid_ones(call, message, note):
    with pytest.raises(ValueError) as raised:
        call(morvane.Model(2, 1))
    assert str(raised.value) == message
    assert note in notes(raised.value)


@pytest.mark.parametrize("call, message, note", [
    (lambda m: m.predict(np.zeros((2, 4))), "Expected last dimension of x (4) to be equal to the number of inputs "
     "of the model (2)", "x.T (samples as rows)"),
    (lambda m: m.evaluate(np.zeros((5, 2)), np.zeros(5)), "Expected x and y to have the same number of "
     "dimensions.", "one-hot encode the labels or use a sparse loss"),
    (lambda m: m.evolve(np.zeros((5, 2)), np.zeros((5, 1)), verbose=0), "Expected last dimension of y_train (1) "
     "to be equal to the number of outputs of the model (3)", "one-hot encode the labels or use a sparse loss"),
])
def test_shape_errors_keep_their_message_and_note_the_fix(call, message, note):
    model = morvane.Model(2, 3)
    model.compile(loss="mse")
    with pytest.raises(ValueError) as raised:
        call(model)
    assert str(raised.value) == message
    assert note in notes(raised.value)

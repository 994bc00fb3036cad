"""The classification loss and metric: "binary_crossentropy" and
"accuracy", checked by hand and against Keras's own functions, on a model
that passes its inputs straight through so that the inputs are the outputs."""
import math

import numpy as np
import pytest

import morvane
from mrv_format import pack


def pass_through(tmp_path, width):
    """A model whose output k is input k exactly (linear, weight 1, bias 0)."""
    path = tmp_path / "identity.mrv"
    records = [(k, width + k, 1.0) for k in range(width)]
    path.write_bytes(pack(width, width, [0.0] * (2 * width), [3] * (2 * width), records))
    return morvane.load(str(path))


def scores(tmp_path, outputs, targets, loss="binary_crossentropy", metrics=("accuracy",)):
    outputs = np.asarray(outputs, dtype=float)
    model = pass_through(tmp_path, outputs.shape[1])
    model.compile(loss=loss, metrics=list(metrics))
    return model.evaluate(outputs, np.asarray(targets, dtype=float))


@pytest.mark.parametrize("outputs, targets, expected", [
    # -(log 0.9 + log 0.8) / 2 for one sample of two outputs
    ([[0.9, 0.2]], [[1.0, 0.0]], (-math.log(0.9) - math.log(0.8)) / 2),
    # saturated outputs are clipped to 1e-7 and 1 - 1e-7
    ([[0.0], [1.0]], [[1.0], [1.0]], (-math.log(1e-7) - math.log(1.0 - 1e-7)) / 2),
    ([[1.5], [-2.0]], [[0.0], [0.0]], (-math.log(1e-7) - math.log(1.0 - 1e-7)) / 2),
])
def test_binary_crossentropy_by_hand(tmp_path, outputs, targets, expected):
    loss, = scores(tmp_path, outputs, targets, metrics=())
    assert loss == pytest.approx(expected, rel=1e-9)  # 1 - (1 - 1e-7) is not exactly 1e-7


@pytest.mark.parametrize("outputs, targets, expected", [
    # one output: above 0.5 counts as 1 (0.5 itself as 0), compared with the target
    ([[0.6], [0.5], [0.4], [0.1]], [[1], [0], [1], [0]], 0.75),
    # several outputs: the largest output must sit where the largest target does
    ([[0.1, 0.7, 0.2], [0.5, 0.5, 0.0], [0.3, 0.3, 0.4]], [[0, 1, 0], [0, 1, 0], [0, 0, 1]], 2 / 3),
])
def test_accuracy_by_hand(tmp_path, outputs, targets, expected):
    model = pass_through(tmp_path, len(outputs[0]))
    model.compile(loss="mse", metrics=["accuracy"])
    _, accuracy = model.evaluate(np.asarray(outputs, float), np.asarray(targets, float))
    assert accuracy == pytest.approx(expected, rel=1e-15)


def test_against_keras(tmp_path):
    keras = pytest.importorskip("keras")
    rng = np.random.default_rng(3)
    # Keras works in float32, where 1 - 1e-7 rounds to 1 - 1.19e-7: outputs
    # near 1 are clipped differently, so they are checked by hand above.
    binary_out = rng.uniform(-0.1, 0.999, (200, 1))
    binary_y = (rng.uniform(size=(200, 1)) < 0.5).astype(float)
    loss, accuracy = scores(tmp_path, binary_out, binary_y)
    assert loss == pytest.approx(float(np.mean(keras.losses.binary_crossentropy(binary_y, binary_out))), rel=1e-5)
    assert accuracy == pytest.approx(float(np.mean(keras.metrics.binary_accuracy(binary_y, binary_out))))

    class_out = rng.uniform(size=(200, 3))
    class_y = np.eye(3)[rng.integers(0, 3, 200)]
    _, accuracy = scores(tmp_path, class_out, class_y, loss="mse")
    assert accuracy == pytest.approx(float(np.mean(keras.metrics.categorical_accuracy(class_y, class_out))))


def test_names_and_history_keys(tmp_path):
    model = morvane.Model(2, 1, output_activation="sigmoid")
    with pytest.raises(ValueError, match="accuracy is a metric"):
        model.compile(loss="accuracy")
    model.compile(loss="binary_crossentropy", metrics=["mse", "accuracy"])
    x = np.random.default_rng(0).uniform(-1, 1, (40, 2))
    y = (x[:, :1] > 0).astype(float)
    history = model.evolve(x, y, pop_size=10, epochs=2, validation_data=(x, y), verbose=0)
    assert list(history) == ["loss", "mse", "accuracy", "val_loss", "val_mse", "val_accuracy"]
    assert all(0.0 <= value <= 1.0 for value in history["accuracy"] + history["val_accuracy"])

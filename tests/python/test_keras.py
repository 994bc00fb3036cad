"""Keras conversion: Model.to_keras and morvane.from_keras."""
import os
import subprocess
import sys

import numpy as np
import pytest

# Keras picks its backend when first imported; jax is the one installed
# beside it here.
os.environ.setdefault("KERAS_BACKEND", "jax")
keras = pytest.importorskip("keras")

import morvane  # noqa: E402

ACTIVATIONS = ("sigmoid", "tanh", "relu", "linear")
RECURRENT_MESSAGE = (
    "Recurrent models cannot yet be converted to Keras. Please use model.save() to save your model.\n"
)


def connections_of(model):
    return {(f, t): d["weight"] for f, t, d in model.get_connections()}


def f32(value):
    return float(np.float32(value))


def producer(tensor):
    """The layer that made a Keras tensor (private, but shared by Keras 2 and 3)."""
    return tensor._keras_history[0]


def node_layers(keras_model):
    return {layer.name: layer for layer in keras_model.layers if layer.name.startswith("node")}


def mixed_model():
    """A model with hidden nodes whose non-input nodes use all four activations."""
    for _ in range(500):
        model = morvane.Model(3, 2, size=9)
        used = {d["activation"] for i, d in model.get_nodes() if i >= model.inputs}
        if used == set(ACTIVATIONS):
            return model
    raise AssertionError("no model with all four activations was drawn")


def evolved_model():
    """A model after real evolution: nodes and connections added and removed,
    activations redrawn, weights perturbed."""
    rng = np.random.default_rng()
    x = rng.uniform(-1, 1, size=(64, 3))
    y = np.stack([np.sin(2 * x[:, 0]) * x[:, 1], np.tanh(x[:, 2] - x[:, 0])], axis=1)
    model = morvane.Model(3, 2, size=7)
    model.compile(loss="mse")
    model.evolve(x, y, pop_size=30, epochs=40, verbose=0)
    return model


@pytest.fixture(scope="module")
def exported():
    """Models and their Keras exports, built once for the module."""
    models = {
        "two_inputs": morvane.Model(2, 1),
        "single_source": morvane.Model(1, 1, size=3),
        "three_outputs": morvane.Model(2, 3),
        "mixed": mixed_model(),
        "evolved": evolved_model(),
    }
    return {name: (model, model.to_keras()) for name, model in models.items()}


def test_two_input_model_becomes_node_layers_over_a_concatenation(exported):
    model, keras_model = exported["two_inputs"]
    layers = node_layers(keras_model)
    assert sorted(layers) == ["node0", "node1", "node2"]
    assert all(not layer.name.startswith("node") for layer in keras_model.layers if layer not in layers.values())

    weights = connections_of(model)
    kernel, bias = layers["node2"].get_weights()
    assert kernel.shape == (2, 1)
    assert kernel[:, 0].tolist() == [f32(weights[(0, 2)]), f32(weights[(1, 2)])]
    node2 = model.get_nodes()[2][1]
    assert bias.tolist() == [f32(node2["bias"])]
    assert layers["node2"].activation.__name__ == node2["activation"]

    concatenation = producer(layers["node2"].input)
    assert type(concatenation).__name__ == "Concatenate"
    assert [producer(t).name for t in concatenation.input] == ["node0", "node1"]
    assert producer(keras_model.outputs[0]) is layers["node2"]


@pytest.mark.parametrize("name", ["two_inputs", "mixed"])
def test_input_nodes_are_identity_columns(exported, name):
    model, keras_model = exported[name]
    layers = node_layers(keras_model)
    identity = np.eye(model.inputs)
    for i in range(model.inputs):
        layer = layers[f"node{i}"]
        kernel, bias = layer.get_weights()
        assert kernel.tolist() == identity[:, i : i + 1].tolist()
        assert bias.tolist() == [0.0]
        assert layer.activation.__name__ == "linear"
        assert producer(layer.input) is keras_model.layers[0]


def test_node_with_one_source_takes_its_tensor_directly(exported):
    _, keras_model = exported["single_source"]
    layers = node_layers(keras_model)
    assert producer(layers["node1"].input) is layers["node0"]
    assert layers["node1"].get_weights()[0].shape == (1, 1)
    assert type(producer(layers["node2"].input)).__name__ == "Concatenate"


def test_several_outputs_end_in_a_concatenation(exported):
    _, keras_model = exported["three_outputs"]
    last = producer(keras_model.outputs[0])
    assert type(last).__name__ == "Concatenate"
    assert [producer(t).name for t in last.input] == ["node2", "node3", "node4"]
    assert int(keras_model.outputs[0].shape[-1]) == 3
    assert morvane.from_keras(keras_model).outputs == 3


@pytest.mark.parametrize("name", ["two_inputs", "three_outputs", "mixed", "evolved"])
def test_keras_model_predicts_what_the_model_predicts(exported, name, rng):
    model, keras_model = exported[name]
    x = rng.normal(size=(16, model.inputs))
    np.testing.assert_allclose(keras_model.predict(x, verbose=0), model.predict(x), rtol=1e-4, atol=1e-5)


@pytest.mark.parametrize("name", ["two_inputs", "single_source", "three_outputs", "mixed", "evolved"])
def test_round_trip_keeps_the_network_to_float32_precision(exported, name, rng):
    model, keras_model = exported[name]
    back = morvane.from_keras(keras_model)
    assert type(back) is morvane.Model
    assert (back.inputs, back.outputs, back.size, back.recurrent) == (
        model.inputs, model.outputs, model.size, False)

    original = connections_of(model)
    restored = connections_of(back)
    assert restored.keys() == original.keys()
    assert all(restored[key] == f32(weight) for key, weight in original.items())

    for (i, before), (_, after) in zip(model.get_nodes(), back.get_nodes()):
        if i < model.inputs:
            assert after == {"bias": 0.0, "activation": "sigmoid"}
        else:
            assert after == {"bias": f32(before["bias"]), "activation": before["activation"]}

    x = rng.normal(size=(16, model.inputs))
    np.testing.assert_allclose(back.predict(x), model.predict(x), rtol=1e-4, atol=1e-5)


def run_python(code):
    """Runs `code` in a fresh interpreter that imports this build of morvane."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.dirname(morvane.__file__))] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)


def test_recurrent_model_is_refused_before_keras_is_imported():
    code = f"""
import sys, morvane
assert "keras" not in sys.modules
try:
    morvane.Model(2, 1, recurrent=True).to_keras()
except NotImplementedError as error:
    assert str(error) == {RECURRENT_MESSAGE!r}, repr(str(error))
else:
    raise AssertionError("no error")
assert "keras" not in sys.modules
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr


def test_export_without_keras_raises_the_import_error():
    code = """
import sys, morvane
sys.modules["keras"] = None
try:
    morvane.Model(2, 1).to_keras()
except ImportError:
    pass
else:
    raise AssertionError("no ImportError")
"""
    result = run_python(code)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("make, match", [
    (lambda: morvane.Model(0, 1), "Node 0 has no incoming connection"),
    (lambda: morvane.Model.__new__(morvane.Model), "at least one output"),
    (lambda: morvane.Model(2, 0), "at least one output"),
])
def test_models_that_keras_cannot_express_are_refused(make, match):
    with pytest.raises(ValueError, match=match):
        make().to_keras()


# Keras models built by hand in the node-layer representation, for the
# import's refusals.  Each layer is (name, feed, Dense keywords); a feed is
# "input", a layer name, a list of names (concatenated) or ("add", names).
def hand_built(inputs, layers, output):
    tensors = {"input": keras.Input(shape=(inputs,))}

    def feed(source):
        if isinstance(source, tuple):
            return keras.layers.Add()([tensors[s] for s in source[1]])
        if isinstance(source, list):
            return keras.layers.Concatenate()([tensors[s] for s in source])
        return tensors[source]

    for name, source, options in layers:
        tensors[name] = keras.layers.Dense(options.pop("units", 1), name=name, **options)(feed(source))
    outputs = [tensors[o] for o in output] if isinstance(output, tuple) else feed(output)
    return keras.Model(tensors["input"], outputs)


def input_nodes(count):
    return [(f"node{i}", "input", {}) for i in range(count)]


def test_hand_built_model_is_read_with_unknown_activation_as_id_4():
    keras_model = hand_built(2, input_nodes(2) + [("node2", ["node1", "node0"], {"activation": "elu"})], "node2")
    kernel, bias = keras_model.get_layer("node2").get_weights()
    model = morvane.from_keras(keras_model)
    assert (model.inputs, model.outputs, model.size) == (2, 1, 3)
    # Kernel rows follow the concatenation order, not the node order.
    assert connections_of(model) == {(1, 2): f32(kernel[0, 0]), (0, 2): f32(kernel[1, 0])}
    node2 = model.get_nodes()[2][1]
    assert node2["bias"] == f32(bias[0])
    assert node2["activation"] not in ACTIVATIONS
    with pytest.raises(ValueError, match="Node 2 has an activation function"):
        model.to_keras()


@pytest.mark.parametrize("build, match", [
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("node3", ["node0", "node1"], {})], "node3"),
                 "numbered node0 to node2", id="gap in the numbers"),
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("node01", "node0", {}),
                                                          ("node2", ["node1", "node01"], {})], "node2"),
                 "numbered", id="repeated number"),
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("nodeA", ["node0", "node1"], {})], "nodeA"),
                 "no node number", id="name without a number"),
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("node2", "input", {}),
                                                          ("node3", ["node0", "node1", "node2"], {})], "node3"),
                 "neither a node layer nor a concatenation", id="fed by the input"),
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("node2", ("add", ["node0", "node1"]), {})], "node2"),
                 "neither a node layer nor a concatenation", id="fed by an addition"),
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("node2", ["node0", "node1"], {"units": 2}),
                                                          ("node3", "node2", {})], "node3"),
                 "kernel of shape", id="two units"),
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("node2", ["node0", "node1"], {"use_bias": False})],
                                    "node2"),
                 "kernel of shape", id="no bias"),
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("node3", ["node0", "node1"], {}),
                                                          ("node2", ["node3", "node1"], {})], "node2"),
                 "cannot feed node 2", id="source above its target"),
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("node2", "node0", {}),
                                                          ("node3", ["node0", "node1", "node2"], {})], ["node2", "node3"]),
                 "cannot feed node 3", id="source is an output"),
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("node2", ["node0", "node0"], {}),
                                                          ("node3", ["node1", "node2"], {})], "node3"),
                 "feeds it twice", id="repeated source"),
    pytest.param(lambda: hand_built(2, input_nodes(2) + [("node2", ["node0", "node1"], {})], ("node2", "node2")),
                 "exactly one output tensor", id="two output tensors"),
    pytest.param(lambda: keras.Sequential([keras.Input(shape=(3,)), keras.layers.Dense(2)]),
                 "no node layers", id="foreign model"),
    pytest.param(lambda: hand_built(1, input_nodes(1), "node0"),
                 "cannot hold 1 inputs and 1 outputs", id="only input nodes"),
])
def test_models_not_made_by_to_keras_are_refused(build, match):
    keras_model = build()
    with pytest.raises(ValueError, match=match):
        morvane.from_keras(keras_model)


@pytest.mark.parametrize("value", [None, 42, "model.keras", object(), [1, 2]])
def test_from_keras_refuses_objects_that_are_not_models(value):
    with pytest.raises(TypeError, match="expects a Keras model"):
        morvane.from_keras(value)


def test_layers_list_emptied_while_it_is_read_is_not_read_past_its_end():
    # Reading a layer's name runs Python code, which may change the model's
    # list of layers under the reader.
    layers = []

    class EmptiesTheList:
        @property
        def name(self):
            layers.clear()
            return "input_layer"

    class Layer:
        def __init__(self, name):
            self.name = name

    layers.extend([EmptiesTheList()] + [Layer(f"node{i}") for i in range(50)])
    keras_model = type("KerasModel", (), {"layers": layers})()
    with pytest.raises(ValueError, match="no node layers"):
        morvane.from_keras(keras_model)


def test_export_of_a_model_changed_by_keras_calls_keeps_the_network_it_began_with(monkeypatch, rng):
    # Keras runs Python code during the export; here a patched Dense
    # re-initialises the model half way through. The export must describe
    # the network the call began with, not read the new one.
    model = morvane.Model(3, 2, size=8)
    x = rng.uniform(-1.0, 1.0, (5, 3))
    expected = model.predict(x)
    dense = keras.layers.Dense
    calls = []

    def changing_dense(*args, **kwargs):
        calls.append(1)
        if len(calls) == 4:
            model.__init__(1, 1)
        return dense(*args, **kwargs)

    monkeypatch.setattr(keras.layers, "Dense", changing_dense)
    keras_model = model.to_keras()
    assert model.size == 2
    np.testing.assert_allclose(keras_model.predict(x, verbose=0), expected, rtol=1e-5, atol=1e-6)

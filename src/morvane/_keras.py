"""Conversion between morvane.Model and Keras functional models.

A network becomes one single-unit Dense layer per node, named "node<i>":
input nodes are identity columns over the one Input tensor, every other node
reads its sources (ascending, through a Concatenate when there are two or
more) with their weights as its kernel.  Keras is imported only when an
export runs, so morvane works without it.

The import reads the wiring through two private attributes that Keras 3
and tf.keras 2 share: `layer.input` (the tensor, or list of tensors, a layer
was first called on) and `tensor._keras_history[0]` (the layer that made a
tensor).

The compiled core hands the network over as plain values (counts, biases,
activation ids and (from, to, weight) connections) and builds a model from
them; everything that drives Keras is here.
"""
import operator

import numpy as np

from morvane import _core

NODE_PREFIX = "node"
ACTIVATION_NAMES = _core.ACTIVATION_NAMES
# The id that stands for an activation name none of the known ones match.
UNKNOWN_ACTIVATION = len(ACTIVATION_NAMES)
INT_MAX = 2**31 - 1
_HEAPTYPE = 1 << 9

# ---------------------------------------------------------------------------
# Export


def _sources_by_node(size, connections):
    """Each node's sources in the order of the forward pass of a feed-forward
    network: only lower indices count, ascending, with their weights."""
    sources = [[] for _ in range(size)]
    for source, target, weight in connections:
        if source < target:
            sources[target].append((source, weight))
    return sources


def _check_exportable(recurrent, inputs, outputs, activations, sources):
    """Everything that can make an export impossible is found before Keras is
    imported, so a refused model costs no import and builds no layers."""
    if recurrent:
        raise NotImplementedError(
            "Recurrent models cannot yet be converted to Keras. Please use model.save() to save your model.\n")
    size = len(activations)
    if outputs < 1 or size < inputs + outputs:
        raise ValueError("Only a model with at least one output node can be converted to Keras.")
    for i in range(inputs, size):
        activation = activations[i]
        if not 0 <= activation < len(ACTIVATION_NAMES):
            raise ValueError(
                f"Node {i} has an activation function that Keras cannot express (id {activation}), so the model "
                "cannot be converted to Keras.")
        if not sources[i]:
            raise ValueError(
                f"Node {i} has no incoming connection, so it has no input in a Keras model; the model cannot be "
                "converted to Keras.")


class _KerasApi:
    """The parts of Keras the export calls, fetched once."""

    def __init__(self):
        import keras

        layers = keras.layers
        self.model_type = keras.Model
        self.activations = keras.activations
        self.input = layers.Input
        self.dense = layers.Dense
        self.concatenate = layers.Concatenate


def _node_weights(node, inputs, bias, sources):
    """The kernel (k, 1) and bias (1) of a node: an identity column for an
    input node, the weights of the sources in ascending order otherwise."""
    if node < inputs:
        kernel = np.zeros((inputs, 1))
        kernel[node, 0] = 1.0
        return [kernel, np.zeros(1)]
    kernel = np.zeros((len(sources), 1))
    kernel[:, 0] = [weight for _, weight in sources]
    return [kernel, np.full(1, bias)]


def _build_keras_model(api, inputs, outputs, biases, activations, sources):
    input_tensor = api.input(shape=(inputs,))
    tensors = []
    for node in range(len(biases)):
        is_input = node < inputs
        node_sources = [] if is_input else sources[node]
        if len(node_sources) == 1:
            layer_input = tensors[node_sources[0][0]]
        elif node_sources:
            layer_input = api.concatenate()([tensors[j] for j, _ in node_sources])
        else:
            layer_input = input_tensor
        name = "linear" if is_input else ACTIVATION_NAMES[activations[node]]
        layer = api.dense(1, activation=getattr(api.activations, name), name=f"{NODE_PREFIX}{node}")
        output = layer(layer_input)
        # Calling the layer built its variables, so the weights can go in
        # now; a layer that Keras later prunes from the model simply keeps
        # them.
        layer.set_weights(_node_weights(node, inputs, biases[node], node_sources))
        tensors.append(output)
    first_output = len(biases) - outputs
    if outputs == 1:
        output_tensor = tensors[first_output]
    else:
        output_tensor = api.concatenate()(tensors[first_output:])
    return api.model_type(input_tensor, output_tensor)


def to_keras(model):
    """Model.to_keras: a Keras functional model computing what `model` does."""
    # A copy of the network: driving Keras runs Python code, which may
    # re-initialise the model while the export reads it.
    inputs, outputs, recurrent, biases, activations, connections = _core.network_arrays(model)
    sources = _sources_by_node(len(biases), connections)
    _check_exportable(recurrent, inputs, outputs, activations, sources)
    return _build_keras_model(_KerasApi(), inputs, outputs, biases, activations, sources)


# ---------------------------------------------------------------------------
# Import


def _type_name(value):
    """The type's name as the interpreter shows it in its own messages."""
    kind = type(value)
    if kind.__flags__ & _HEAPTYPE or kind.__module__ == "builtins":
        return kind.__name__
    return f"{kind.__module__}.{kind.__qualname__}"


def _is_node_layer_name(name):
    return name[:len(NODE_PREFIX)] == NODE_PREFIX


def _node_index(name):
    """The index written after "node": plain decimal digits that fit an int;
    None for anything else."""
    digits = name[len(NODE_PREFIX):]
    if not digits or any(c not in "0123456789" for c in digits):
        return None
    index = int(digits)
    return index if index <= INT_MAX else None


def _required_attribute(value, attribute, owner):
    """An attribute the import cannot do without; its absence means the
    object is not a model this module can read."""
    try:
        return getattr(value, attribute)
    except AttributeError:
        pass
    raise ValueError(
        f"Cannot read the Keras model: {owner} has no attribute '{attribute}'. Only models exported with "
        "model.to_keras() can be converted.")


def _layer_name(layer):
    name = layer.name
    if not isinstance(name, str):
        raise TypeError("Cannot read the Keras model: a layer name is not a string.")
    name.encode("utf-8")  # names that cannot be encoded raise here
    return name


def _producing_layer(tensor):
    """The layer that made `tensor`."""
    return _required_attribute(tensor, "_keras_history", "a layer input tensor")[0]


def _read_count(keras_model, attribute, what):
    """The last entry of `tensors[0].shape` of a model with a single input (or
    output) tensor: the number of input (or output) nodes."""
    tensors = _required_attribute(keras_model, attribute, "the model")
    try:
        tensors = tensors if isinstance(tensors, (list, tuple)) else list(tensors)
    except Exception:
        tensors = None
    if tensors is None or len(tensors) != 1:
        raise ValueError(
            f"Cannot read the Keras model: it must have exactly one {what} tensor, as models exported with "
            "model.to_keras() have.")
    shape = _required_attribute(tensors[0], "shape", "the model's tensor")
    try:
        count = operator.index(shape[-1])
    except Exception:
        count = -1
    if not 1 <= count <= INT_MAX:
        raise ValueError(
            f"Cannot read the Keras model: the number of {what}s cannot be found in the shape of its {what} tensor.")
    return count


def _node_layers(keras_model):
    """The node layers of the model in index order; their numbers must be
    exactly 0 .. count-1, so that every index names a node of the network."""
    try:
        layers = keras_model.layers
    except AttributeError:
        raise TypeError(
            f"from_keras() expects a Keras model, got an object of type '{_type_name(keras_model)}'.") from None
    if not isinstance(layers, (list, tuple)):
        try:
            layers = list(iter(layers))
        except TypeError:
            raise TypeError("The 'layers' of a Keras model must be a list.") from None
    found = []
    # A layer's name may be a property, Python code that can change the
    # list: iterating the list itself reads its length anew for every layer.
    for layer in layers:
        name = _layer_name(layer)
        if not _is_node_layer_name(name):
            continue
        index = _node_index(name)
        if index is None:
            raise ValueError(
                f"Cannot read the Keras model: layer '{name}' is named like a node layer but carries no node number.")
        found.append((index, layer))
    node_layers = [None] * len(found)
    for index, layer in found:
        if index >= len(found) or node_layers[index] is not None:
            raise ValueError(
                f"Cannot read the Keras model: its node layers must be numbered node0 to node{len(found) - 1} without "
                f"gaps or repeats, but node{index} is among them. A node that feeds no output has no layer in the "
                "Keras model, so such a model cannot be read back.")
        node_layers[index] = layer
    return node_layers


def _refuse_feeder(target, feeder_name):
    return ValueError(
        f"Cannot read the Keras model: layer '{target}' is fed by layer '{feeder_name}', which is neither a node "
        "layer nor a concatenation of node layers.")


def _source_index(tensor, target):
    """The node index of the layer that made `tensor`, which feeds node layer
    `target` and must itself be a node layer."""
    name = _layer_name(_producing_layer(tensor))
    index = _node_index(name) if _is_node_layer_name(name) else None
    if index is None:
        raise _refuse_feeder(target, name)
    return index


def _is_concatenation(layer):
    """Keras 3 and tf.keras 2 both name the class Concatenate."""
    try:
        return type(layer).__name__ == "Concatenate"
    except Exception:
        return False


def _read_sources(layer, name):
    """The source indices of a node layer, in kernel-row order: the one node
    layer that feeds it, or the node layers behind its concatenation."""
    layer_input = _required_attribute(layer, "input", f"layer '{name}'")
    # A Keras tensor supports indexing, so only a real list or tuple counts
    # as several tensors.
    if isinstance(layer_input, (list, tuple)):
        raise ValueError(f"Cannot read the Keras model: layer '{name}' takes more than one input.")
    feeder = _producing_layer(layer_input)
    feeder_name = _layer_name(feeder)
    if _is_node_layer_name(feeder_name):
        index = _node_index(feeder_name)
        if index is None:
            raise _refuse_feeder(name, feeder_name)
        return [index]
    if not _is_concatenation(feeder):
        raise _refuse_feeder(name, feeder_name)
    tensors = _required_attribute(feeder, "input", f"layer '{feeder_name}'")
    if not isinstance(tensors, (list, tuple)):
        raise _refuse_feeder(name, feeder_name)
    return [_source_index(tensor, name) for tensor in list(tensors)]


def _check_sources(target, first_output, sources, name):
    """A source must be a node that may feed `target` in a feed-forward
    network: not an output, below the target, and named only once."""
    seen = set()
    for j in sources:
        if not (0 <= j < target and j < first_output and j not in seen):
            raise ValueError(
                f"Cannot read the Keras model: layer '{name}' is fed by node {j}, which cannot feed node {target} in "
                "a feed-forward network (or feeds it twice).")
        seen.add(j)


def _layer_weights(layer, name):
    """get_weights() as a kernel of shape (k, 1) and a bias of shape (1)."""
    weights = layer.get_weights()
    try:
        weights = weights if isinstance(weights, (list, tuple)) else list(weights)
    except Exception:
        weights = ()
    if len(weights) == 2 and all(isinstance(w, np.ndarray) for w in weights):
        kernel, bias = weights
        if kernel.ndim == 2 and kernel.shape[1] == 1 and bias.ndim == 1 and bias.shape[0] == 1:
            return kernel, bias
    raise ValueError(
        f"Cannot read the Keras model: layer '{name}' does not hold a kernel of shape (k, 1) and a bias of shape "
        "(1,).")


def _activation_id(layer, name):
    """The id of a layer's activation function; names other than the known
    ones give the unknown id."""
    function = _required_attribute(layer, "activation", f"layer '{name}'")
    function_name = _required_attribute(function, "__name__", "the activation function")
    if not isinstance(function_name, str):
        return UNKNOWN_ACTIVATION
    function_name.encode("utf-8")
    return ACTIVATION_NAMES.index(function_name) if function_name in ACTIVATION_NAMES else UNKNOWN_ACTIVATION


def _read_node_layer(layer, node, first_output, biases, activations, connections):
    """Reads a node's bias, activation, incoming connections and weights."""
    name = f"{NODE_PREFIX}{node}"
    kernel, bias = _layer_weights(layer, name)
    sources = _read_sources(layer, name)
    _check_sources(node, first_output, sources, name)
    if kernel.shape[0] != len(sources):
        raise ValueError(
            f"Cannot read the Keras model: the kernel of layer '{name}' has {kernel.shape[0]} rows for "
            f"{len(sources)} sources.")
    activation = _activation_id(layer, name)
    kernel = kernel.astype(np.float64, casting="safe")
    bias = bias.astype(np.float64, casting="safe")
    biases[node] = float(bias[0])
    activations[node] = activation
    connections.extend((j, node, float(kernel[r, 0])) for r, j in enumerate(sources))


def from_keras(keras_model, /):
    """Convert a Keras model to a Morvane model. This only works for Keras models that have been exported from Morvane using `model.to_keras()` with unmodified architecture."""  # noqa: E501
    node_layers = _node_layers(keras_model)
    count = len(node_layers)
    if count == 0:
        raise ValueError(
            "Cannot read the Keras model: it has no node layers. Only models exported with model.to_keras() can be "
            "converted.")
    inputs = _read_count(keras_model, "inputs", "input")
    outputs = _read_count(keras_model, "outputs", "output")
    if inputs + outputs > count:
        raise ValueError(
            f"Cannot read the Keras model: {count} node layers cannot hold {inputs} inputs and {outputs} outputs.")
    # Every node present, no connections, zero weights and biases.  Input
    # nodes have no weights of their own: their layers only select a column
    # of the model's input.
    biases = [0.0] * count
    activations = [0] * count
    connections = []
    for node in range(inputs, count):
        _read_node_layer(node_layers[node], node, count - outputs, biases, activations, connections)
    connections.sort()
    return _core.model_from_arrays(inputs, outputs, biases, activations, connections)

// Conversion between morvane.Model and Keras functional models.
//
// A network becomes one single-unit Dense layer per node, named "node<i>":
// input nodes are identity columns over the one Input tensor, every other
// node reads its sources (ascending, through a Concatenate when there are
// two or more) with their weights as its kernel.  Keras is imported only
// when a conversion runs, so morvane works without it.
//
// Keras 3 and tf.keras 2 are both served by the calls used here.  The import
// reads the wiring through two private attributes that both versions share:
// `layer.input` (the tensor, or list of tensors, a layer was first called
// on) and `tensor._keras_history[0]` (the layer that made a tensor).
#include "python/numpy_api.hpp"

#include <charconv>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "genome/activation.hpp"
#include "python/array_bridge.hpp"
#include "python/boundary.hpp"
#include "python/model_methods.hpp"
#include "python/module_functions.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"
#include "training/dataset_python.hpp"

namespace morvane {
namespace {

constexpr std::string_view NODE_PREFIX = "node";

// ---------------------------------------------------------------------------
// Export

// Sources in the order of the forward pass of a feed-forward network: only
// lower indices count, ascending.
std::vector<int> sourcesOf(const Network& network, int node) {
    std::vector<int> sources;
    for (int j = 0; j < node; ++j) {
        if (network.connected(j, node)) sources.push_back(j);
    }
    return sources;
}

// Everything that can make an export impossible is found before Keras is
// imported, so a refused model costs no import and builds no layers.
bool checkExportable(bool recurrent, const Network& network) {
    if (recurrent) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "Recurrent models cannot yet be converted to Keras. Please use model.save() to save your "
                        "model.\n");
        return false;
    }
    if (network.outputs < 1 || network.size < network.inputs + network.outputs) {
        PyErr_SetString(PyExc_ValueError,
                        "Only a model with at least one output node can be converted to Keras.");
        return false;
    }
    for (int i = network.inputs; i < network.size; ++i) {
        const int activation = network.activations[i];
        if (activation < 0 || activation >= ACTIVATION_COUNT) {
            PyErr_Format(PyExc_ValueError,
                         "Node %d has an activation function that Keras cannot express (id %d), so the model "
                         "cannot be converted to Keras.",
                         i, activation);
            return false;
        }
        if (sourcesOf(network, i).empty()) {
            PyErr_Format(PyExc_ValueError,
                         "Node %d has no incoming connection, so it has no input in a Keras model; the model "
                         "cannot be converted to Keras.",
                         i);
            return false;
        }
    }
    return true;
}

// The parts of Keras the export calls.
struct KerasApi {
    PyRef modelType;
    PyRef activations;
    PyRef input;
    PyRef dense;
    PyRef concatenate;
};

// Fetches `attribute` of `owner` into `target`; false with the error set.
bool fetch(PyObject* owner, const char* attribute, PyRef& target) {
    target = PyRef::steal(PyObject_GetAttrString(owner, attribute));
    return static_cast<bool>(target);
}

bool loadKerasApi(KerasApi& api) {
    PyRef keras = PyRef::steal(PyImport_ImportModule("keras"));
    if (!keras) return false;
    PyRef layers;
    return fetch(keras.get(), "layers", layers) && fetch(keras.get(), "Model", api.modelType) &&
           fetch(keras.get(), "activations", api.activations) && fetch(layers.get(), "Input", api.input) &&
           fetch(layers.get(), "Dense", api.dense) && fetch(layers.get(), "Concatenate", api.concatenate);
}

// Input(shape=(inputs,)): Keras 3 no longer takes a bare integer shape.
PyRef makeInputTensor(const KerasApi& api, int inputs) {
    PyRef args = PyRef::steal(PyTuple_New(0));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:(i)}", "shape", inputs));
    if (!args || !kwargs) return {};
    return PyRef::steal(PyObject_Call(api.input.get(), args.get(), kwargs.get()));
}

// Concatenate() applied to `tensors`, in their order.
PyRef concatenateTensors(const KerasApi& api, const std::vector<PyObject*>& tensors) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(tensors.size())));
    if (!list) return {};
    for (std::size_t r = 0; r < tensors.size(); ++r) {
        Py_INCREF(tensors[r]);
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(r), tensors[r]);
    }
    PyRef layer = PyRef::steal(PyObject_CallNoArgs(api.concatenate.get()));
    if (!layer) return {};
    return PyRef::steal(PyObject_CallOneArg(layer.get(), list.get()));
}

// Dense(1, activation=keras.activations.<name>, name="node<i>").
PyRef makeNodeLayer(const KerasApi& api, int node, const char* activationName) {
    PyRef activation = PyRef::steal(PyObject_GetAttrString(api.activations.get(), activationName));
    if (!activation) return {};
    const std::string name = std::string(NODE_PREFIX) + std::to_string(node);
    PyRef args = PyRef::steal(Py_BuildValue("(i)", 1));
    PyRef kwargs = PyRef::steal(Py_BuildValue("{s:O,s:s}", "activation", activation.get(), "name", name.c_str()));
    if (!args || !kwargs) return {};
    return PyRef::steal(PyObject_Call(api.dense.get(), args.get(), kwargs.get()));
}

PyRef zeroArray(int rank, npy_intp* shape) {
    // PyArray_Zeros steals the descriptor reference.
    return PyRef::steal(PyArray_Zeros(rank, shape, PyArray_DescrFromType(NPY_DOUBLE), 0));
}

// The kernel (k, 1) and bias (1) of node `node`: an identity column for an
// input node, the weights of the sources in ascending order otherwise.
bool setNodeWeights(PyObject* layer, const Network& network, int node, const std::vector<int>& sources) {
    const bool isInput = node < network.inputs;
    npy_intp kernelShape[2] = {isInput ? network.inputs : static_cast<npy_intp>(sources.size()), 1};
    npy_intp biasShape[1] = {1};
    PyRef kernel = zeroArray(2, kernelShape);
    PyRef bias = zeroArray(1, biasShape);
    if (!kernel || !bias) return false;
    auto* kernelData = static_cast<double*>(PyArray_DATA(asArray(kernel)));
    if (isInput) {
        kernelData[node] = 1.0;
    } else {
        for (std::size_t r = 0; r < sources.size(); ++r) kernelData[r] = network.weight(sources[r], node);
        *static_cast<double*>(PyArray_DATA(asArray(bias))) = network.biases[node];
    }
    PyRef weights = PyRef::steal(PyList_New(2));
    if (!weights) return false;
    PyList_SET_ITEM(weights.get(), 0, kernel.release());
    PyList_SET_ITEM(weights.get(), 1, bias.release());
    PyRef result = PyRef::steal(PyObject_CallMethod(layer, "set_weights", "O", weights.get()));
    return static_cast<bool>(result);
}

// Builds node `node`'s layer on the tensors made so far and returns its
// output tensor.
PyRef nodeTensor(const KerasApi& api, const Network& network, int node, PyObject* inputTensor,
                 const std::vector<PyRef>& tensors) {
    const bool isInput = node < network.inputs;
    const std::vector<int> sources = isInput ? std::vector<int>{} : sourcesOf(network, node);
    PyRef concatenated;
    PyObject* layerInput = inputTensor;
    if (sources.size() == 1) {
        layerInput = tensors[sources[0]].get();
    } else if (sources.size() > 1) {
        std::vector<PyObject*> sourceTensors;
        for (int j : sources) sourceTensors.push_back(tensors[j].get());
        concatenated = concatenateTensors(api, sourceTensors);
        if (!concatenated) return {};
        layerInput = concatenated.get();
    }
    PyRef layer = makeNodeLayer(api, node, isInput ? "linear" : activationNames[network.activations[node]]);
    if (!layer) return {};
    PyRef output = PyRef::steal(PyObject_CallOneArg(layer.get(), layerInput));
    // Calling the layer built its variables, so the weights can go in now;
    // a layer that Keras later prunes from the model simply keeps them.
    if (!output || !setNodeWeights(layer.get(), network, node, sources)) return {};
    return output;
}

PyRef buildKerasModel(const KerasApi& api, const Network& network) {
    PyRef inputTensor = makeInputTensor(api, network.inputs);
    if (!inputTensor) return {};
    std::vector<PyRef> tensors;
    tensors.reserve(static_cast<std::size_t>(network.size));
    for (int i = 0; i < network.size; ++i) {
        PyRef tensor = nodeTensor(api, network, i, inputTensor.get(), tensors);
        if (!tensor) return {};
        tensors.push_back(std::move(tensor));
    }
    PyRef outputTensor;
    if (network.outputs == 1) {
        outputTensor = PyRef::borrow(tensors[network.firstOutput()].get());
    } else {
        std::vector<PyObject*> outputTensors;
        for (int i = network.firstOutput(); i < network.size; ++i) outputTensors.push_back(tensors[i].get());
        outputTensor = concatenateTensors(api, outputTensors);
        if (!outputTensor) return {};
    }
    return PyRef::steal(
        PyObject_CallFunctionObjArgs(api.modelType.get(), inputTensor.get(), outputTensor.get(), nullptr));
}

// ---------------------------------------------------------------------------
// Import

bool isNodeLayerName(std::string_view name) { return name.substr(0, NODE_PREFIX.size()) == NODE_PREFIX; }

// The index written after "node": plain decimal digits that fit an int.
bool parseNodeIndex(std::string_view name, int& index) {
    const std::string_view digits = name.substr(NODE_PREFIX.size());
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return false;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    return error == std::errc() && end == digits.data() + digits.size();
}

// An attribute the import cannot do without; its absence means the object
// is not a model this module can read.
PyRef requiredAttribute(PyObject* object, const char* attribute, const char* owner) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, attribute));
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Format(PyExc_ValueError,
                     "Cannot read the Keras model: %s has no attribute '%s'. Only models exported with "
                     "model.to_keras() can be converted.",
                     owner, attribute);
    }
    return value;
}

bool layerName(PyObject* layer, std::string& name) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(layer, "name"));
    if (!value) return false;
    if (!PyUnicode_Check(value.get())) {
        PyErr_SetString(PyExc_TypeError, "Cannot read the Keras model: a layer name is not a string.");
        return false;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.get(), &length);
    if (text == nullptr) return false;
    name.assign(text, static_cast<std::size_t>(length));
    return true;
}

// The layer that made `tensor`.
PyRef producingLayer(PyObject* tensor) {
    PyRef history = requiredAttribute(tensor, "_keras_history", "a layer input tensor");
    if (!history) return {};
    return PyRef::steal(PySequence_GetItem(history.get(), 0));
}

// The last entry of `tensors[0].shape` of a model with a single input (or
// output) tensor: the number of input (or output) nodes.
bool readCount(PyObject* kerasModel, const char* attribute, const char* what, int& count) {
    PyRef tensors = requiredAttribute(kerasModel, attribute, "the model");
    if (!tensors) return false;
    PyRef sequence = PyRef::steal(PySequence_Fast(tensors.get(), ""));
    if (!sequence || PySequence_Fast_GET_SIZE(sequence.get()) != 1) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError,
                     "Cannot read the Keras model: it must have exactly one %s tensor, as models exported with "
                     "model.to_keras() have.",
                     what);
        return false;
    }
    PyRef shape = requiredAttribute(PySequence_Fast_GET_ITEM(sequence.get(), 0), "shape", "the model's tensor");
    if (!shape) return false;
    PyRef last = PyRef::steal(PySequence_GetItem(shape.get(), -1));
    long value = -1;
    if (last && PyIndex_Check(last.get())) value = PyLong_AsLong(last.get());
    if (value < 1 || value > INT_MAX) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError,
                     "Cannot read the Keras model: the number of %ss cannot be found in the shape of its %s "
                     "tensor.",
                     what, what);
        return false;
    }
    count = static_cast<int>(value);
    return true;
}

// The node layers of the model in index order; their numbers must be
// exactly 0 .. count-1, so that every index names a node of the network.
bool collectNodeLayers(PyObject* kerasModel, std::vector<PyRef>& nodeLayers) {
    PyRef layers = PyRef::steal(PyObject_GetAttrString(kerasModel, "layers"));
    if (!layers) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "from_keras() expects a Keras model, got an object of type '%s'.",
                         Py_TYPE(kerasModel)->tp_name);
        }
        return false;
    }
    PyRef sequence = PyRef::steal(PySequence_Fast(layers.get(), "The 'layers' of a Keras model must be a list."));
    if (!sequence) return false;
    std::vector<std::pair<int, PyRef>> found;
    // A layer's name may be a property, Python code that can change the
    // list: its length is read anew for every layer, and each layer is held
    // while it is looked at.
    for (Py_ssize_t p = 0; p < PySequence_Fast_GET_SIZE(sequence.get()); ++p) {
        PyRef layer = PyRef::borrow(PySequence_Fast_GET_ITEM(sequence.get(), p));
        std::string name;
        if (!layerName(layer.get(), name)) return false;
        if (!isNodeLayerName(name)) continue;
        int index = -1;
        if (!parseNodeIndex(name, index)) {
            PyErr_Format(PyExc_ValueError,
                         "Cannot read the Keras model: layer '%s' is named like a node layer but carries no node "
                         "number.",
                         name.c_str());
            return false;
        }
        found.emplace_back(index, std::move(layer));
    }
    nodeLayers.clear();
    nodeLayers.resize(found.size());
    for (auto& [index, layer] : found) {
        if (index >= static_cast<int>(found.size()) || nodeLayers[index]) {
            PyErr_Format(PyExc_ValueError,
                         "Cannot read the Keras model: its node layers must be numbered node0 to node%d without "
                         "gaps or repeats, but node%d is among them. A node that feeds no output has no layer in "
                         "the Keras model, so such a model cannot be read back.",
                         static_cast<int>(found.size()) - 1, index);
            return false;
        }
        nodeLayers[index] = std::move(layer);
    }
    return true;
}

bool refuseFeeder(const std::string& target, const std::string& feederName) {
    PyErr_Format(PyExc_ValueError,
                 "Cannot read the Keras model: layer '%s' is fed by layer '%s', which is neither a node layer nor "
                 "a concatenation of node layers.",
                 target.c_str(), feederName.c_str());
    return false;
}

// The node index of the layer that made `tensor`, which feeds node layer
// `target` and must itself be a node layer.
bool sourceIndex(PyObject* tensor, const std::string& target, int& index) {
    PyRef layer = producingLayer(tensor);
    if (!layer) return false;
    std::string name;
    if (!layerName(layer.get(), name)) return false;
    if (isNodeLayerName(name) && parseNodeIndex(name, index)) return true;
    return refuseFeeder(target, name);
}

// Keras 3 and tf.keras 2 both name the class Concatenate.
bool isConcatenation(PyObject* layer) {
    PyRef className = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(layer)), "__name__"));
    if (!className) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(className.get()) && PyUnicode_CompareWithASCIIString(className.get(), "Concatenate") == 0;
}

// A Keras tensor supports indexing, so only a real list or tuple counts as
// several tensors.
bool isTensorList(PyObject* object) { return PyList_Check(object) || PyTuple_Check(object); }

// The source indices of node layer `layer`, in kernel-row order: the one
// node layer that feeds it, or the node layers behind its concatenation.
bool readSources(PyObject* layer, const std::string& name, std::vector<int>& sources) {
    sources.clear();
    PyRef input = requiredAttribute(layer, "input", ("layer '" + name + "'").c_str());
    if (!input) return false;
    if (isTensorList(input.get())) {
        PyErr_Format(PyExc_ValueError, "Cannot read the Keras model: layer '%s' takes more than one input.",
                     name.c_str());
        return false;
    }
    PyRef feeder = producingLayer(input.get());
    if (!feeder) return false;
    std::string feederName;
    if (!layerName(feeder.get(), feederName)) return false;
    if (isNodeLayerName(feederName)) {
        int index = -1;
        if (!parseNodeIndex(feederName, index)) return refuseFeeder(name, feederName);
        sources.push_back(index);
        return true;
    }
    if (!isConcatenation(feeder.get())) return refuseFeeder(name, feederName);
    PyRef tensors = requiredAttribute(feeder.get(), "input", ("layer '" + feederName + "'").c_str());
    if (!tensors) return false;
    if (!isTensorList(tensors.get())) return refuseFeeder(name, feederName);
    PyRef list = PyRef::steal(PySequence_Fast(tensors.get(), ""));
    if (!list) return false;
    for (Py_ssize_t r = 0; r < PySequence_Fast_GET_SIZE(list.get()); ++r) {
        int index = -1;
        if (!sourceIndex(PySequence_Fast_GET_ITEM(list.get(), r), name, index)) return false;
        sources.push_back(index);
    }
    return true;
}

// A source must be a node that may feed `target` in a feed-forward network:
// not an output, below the target, and named only once.
bool checkSources(const Network& network, int target, const std::vector<int>& sources, const std::string& name) {
    std::vector<bool> seen(static_cast<std::size_t>(network.size), false);
    for (int j : sources) {
        const bool valid = j >= 0 && j < target && j < network.firstOutput() && !seen[j];
        if (!valid) {
            PyErr_Format(PyExc_ValueError,
                         "Cannot read the Keras model: layer '%s' is fed by node %d, which cannot feed node %d in a "
                         "feed-forward network (or feeds it twice).",
                         name.c_str(), j, target);
            return false;
        }
        seen[j] = true;
    }
    return true;
}

// get_weights() as a kernel of shape (k, 1) and a bias of shape (1).
bool readLayerWeights(PyObject* layer, const std::string& name, PyRef& kernel, PyRef& bias) {
    PyRef weights = PyRef::steal(PyObject_CallMethod(layer, "get_weights", nullptr));
    if (!weights) return false;
    PyRef list = PyRef::steal(PySequence_Fast(weights.get(), ""));
    const bool pair = list && PySequence_Fast_GET_SIZE(list.get()) == 2 &&
                      PyArray_Check(PySequence_Fast_GET_ITEM(list.get(), 0)) &&
                      PyArray_Check(PySequence_Fast_GET_ITEM(list.get(), 1));
    if (pair) {
        auto* k = reinterpret_cast<PyArrayObject*>(PySequence_Fast_GET_ITEM(list.get(), 0));
        auto* b = reinterpret_cast<PyArrayObject*>(PySequence_Fast_GET_ITEM(list.get(), 1));
        if (PyArray_NDIM(k) == 2 && PyArray_DIM(k, 1) == 1 && PyArray_NDIM(b) == 1 && PyArray_DIM(b, 0) == 1) {
            kernel = PyRef::borrow(reinterpret_cast<PyObject*>(k));
            bias = PyRef::borrow(reinterpret_cast<PyObject*>(b));
            return true;
        }
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError,
                 "Cannot read the Keras model: layer '%s' does not hold a kernel of shape (k, 1) and a bias of "
                 "shape (1,).",
                 name.c_str());
    return false;
}

// The activation id of a layer's activation function; names other than the
// four known ones give the unknown id.
bool readActivation(PyObject* layer, const std::string& name, int& activation) {
    PyRef function = requiredAttribute(layer, "activation", ("layer '" + name + "'").c_str());
    if (!function) return false;
    PyRef functionName = requiredAttribute(function.get(), "__name__", "the activation function");
    if (!functionName) return false;
    if (!PyUnicode_Check(functionName.get())) {
        activation = UNKNOWN_ACTIVATION;
        return true;
    }
    const char* text = PyUnicode_AsUTF8(functionName.get());
    if (text == nullptr) return false;
    activation = nameToInt(text);
    return true;
}

// Reads node `node`'s bias, activation, incoming connections and weights
// into `network`.
bool readNodeLayer(PyObject* layer, int node, Network& network) {
    const std::string name = std::string(NODE_PREFIX) + std::to_string(node);
    PyRef kernel;
    PyRef bias;
    if (!readLayerWeights(layer, name, kernel, bias)) return false;
    std::vector<int> sources;
    if (!readSources(layer, name, sources) || !checkSources(network, node, sources, name)) return false;
    if (PyArray_DIM(asArray(kernel), 0) != static_cast<npy_intp>(sources.size())) {
        PyErr_Format(PyExc_ValueError,
                     "Cannot read the Keras model: the kernel of layer '%s' has %zd rows for %zu sources.",
                     name.c_str(), static_cast<Py_ssize_t>(PyArray_DIM(asArray(kernel), 0)), sources.size());
        return false;
    }
    int activation = UNKNOWN_ACTIVATION;
    if (!readActivation(layer, name, activation)) return false;
    const std::vector<std::vector<double>> rows = arrayToRows(asArray(kernel));
    PyRef bias64 = asFloat64(asArray(bias));
    if (!bias64) return false;
    network.biases[node] = readDouble(PyArray_BYTES(asArray(bias64)));
    network.activations[node] = activation;
    for (std::size_t r = 0; r < sources.size(); ++r) network.connect(sources[r], node, rows[r][0]);
    return true;
}

}  // namespace

PyObject* Model_to_keras(PyObject* self, PyObject*) {
    return guardedHandler([&]() -> PyObject* {
        const Model& model = *reinterpret_cast<Model*>(self);
        // Importing and driving Keras runs Python code, which may
        // re-initialise the model: the export checks and reads a copy.
        const Network network = model.network;
        if (!checkExportable(model.recurrent, network)) return nullptr;
        KerasApi api;
        if (!loadKerasApi(api)) return nullptr;
        return buildKerasModel(api, network).release();
    });
}

PyObject* from_keras(PyObject*, PyObject* args) {
    return guardedHandler([&]() -> PyObject* {
        PyObject* kerasModel = nullptr;
        if (!PyArg_ParseTuple(args, "O", &kerasModel)) return nullptr;
        std::vector<PyRef> nodeLayers;
        if (!collectNodeLayers(kerasModel, nodeLayers)) return nullptr;
        const int count = static_cast<int>(nodeLayers.size());
        if (count == 0) {
            PyErr_SetString(PyExc_ValueError,
                            "Cannot read the Keras model: it has no node layers. Only models exported with "
                            "model.to_keras() can be converted.");
            return nullptr;
        }
        int inputs = 0;
        int outputs = 0;
        if (!readCount(kerasModel, "inputs", "input", inputs) ||
            !readCount(kerasModel, "outputs", "output", outputs)) {
            return nullptr;
        }
        if (static_cast<long long>(inputs) + outputs > count) {
            PyErr_Format(PyExc_ValueError,
                         "Cannot read the Keras model: %d node layers cannot hold %d inputs and %d outputs.", count,
                         inputs, outputs);
            return nullptr;
        }
        // Every node present, no connections, zero weights and biases.
        Network network(inputs, outputs, false, count);
        // Input nodes have no weights of their own: their layers only select
        // a column of the model's input.
        for (int i = inputs; i < count; ++i) {
            if (!readNodeLayer(nodeLayers[i].get(), i, network)) return nullptr;
        }
        return NetworkToModel(std::move(network));
    });
}

}  // namespace morvane

// Model handlers that run the network or show what it holds: predict,
// get_nodes, get_connections and clear.
#include "python/numpy_api.hpp"

#include "genome/activation.hpp"
#include "python/model_methods.hpp"
#include "python/predict.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"

namespace morvane {

namespace {
Model* asModel(PyObject* self) { return reinterpret_cast<Model*>(self); }
}  // namespace

PyObject* Model_predict(PyObject* self, PyObject* args) {
    PyObject* x = nullptr;
    if (!PyArg_ParseTuple(args, "O!", &PyArray_Type, &x)) return nullptr;
    Model* model = asModel(self);
    return predictWithNetwork(model->network, x, model->recurrent, model->inputs, model->outputs);
}

PyObject* Model_get_nodes(PyObject* self, PyObject*) {
    const Network& network = asModel(self)->network;
    PyRef list = PyRef::steal(PyList_New(network.size));
    if (!list) return nullptr;
    for (int i = 0; i < network.size; ++i) {
        PyObject* node = Py_BuildValue("(i,{s:d,s:s})", i, "bias", network.biases[i], "activation",
                                       activationName(network.activations[i]));
        if (node == nullptr) return nullptr;
        PyList_SET_ITEM(list.get(), i, node);
    }
    return list.release();
}

PyObject* Model_get_connections(PyObject* self, PyObject*) {
    const Network& network = asModel(self)->network;
    Py_ssize_t count = 0;
    for (int from = 0; from < network.size; ++from) {
        for (int to = 0; to < network.size; ++to) count += network.connections[from][to] ? 1 : 0;
    }
    PyRef list = PyRef::steal(PyList_New(count));
    if (!list) return nullptr;
    Py_ssize_t position = 0;
    for (int from = 0; from < network.size; ++from) {
        for (int to = 0; to < network.size; ++to) {
            if (!network.connections[from][to]) continue;
            PyObject* connection = Py_BuildValue("(i,i, {s: d})", from, to, "weight", network.weights[from][to]);
            if (connection == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), position++, connection);
        }
    }
    return list.release();
}

PyObject* Model_clear(PyObject* self, PyObject*) {
    asModel(self)->network.clear();
    Py_RETURN_NONE;
}

}  // namespace morvane

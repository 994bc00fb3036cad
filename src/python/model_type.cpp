// The morvane.Model type: record lifecycle, initialiser, attributes and the
// method table.
#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

#include "genome/activation.hpp"
#include "genome/random_stream.hpp"
#include "python/boundary.hpp"
#include "python/model_methods.hpp"
#include "python/object_repr.hpp"
#include "python/pickling.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"
#include "python/seed_argument.hpp"
#include "training/generation.hpp"

#include <structmember.h>

namespace morvane {
namespace {

PyObject* Model_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    auto* model = reinterpret_cast<Model*>(self);
    model->size = 0;
    new (&model->network) Network();
    model->inputs = 0;
    model->outputs = 0;
    model->compiled = false;
    model->has_loss = false;
    model->recurrent = false;
    new (&model->loss_metric_ids) std::vector<int>();
    new (&model->monitor_ids) std::vector<int>();
    model->optimizer = nullptr;
    model->evolving = false;
    model->stop_training = false;
    model->live_run = nullptr;
    model->weakrefs = nullptr;
    model->history = nullptr;
    model->feature_names = nullptr;
    return self;
}

void Model_dealloc(PyObject* self) {
    auto* model = reinterpret_cast<Model*>(self);
    if (model->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    model->network.~Network();
    model->loss_metric_ids.~vector();
    model->monitor_ids.~vector();
    Py_CLEAR(model->optimizer);
    Py_CLEAR(model->history);
    Py_CLEAR(model->feature_names);
    Py_TYPE(self)->tp_free(self);
}

// Counts that no network can have are refused before anything is built, so
// that a failed call leaves the record as it was.
bool checkModelCounts(int inputs, int outputs, int size) {
    if (inputs < 0) {
        PyErr_Format(PyExc_ValueError, "The argument 'inputs' must not be negative (got %d).", inputs);
        return false;
    }
    if (outputs < 0) {
        PyErr_Format(PyExc_ValueError, "The argument 'outputs' must not be negative (got %d).", outputs);
        return false;
    }
    if (static_cast<long long>(inputs) + outputs > INT_MAX) {
        PyErr_Format(PyExc_ValueError,
                     "The arguments 'inputs' (%d) and 'outputs' (%d) ask for more nodes than a network can hold.",
                     inputs, outputs);
        return false;
    }
    if (size != -1 && static_cast<long long>(size) < static_cast<long long>(inputs) + outputs) {
        PyErr_Format(PyExc_ValueError,
                     "The argument 'size' (%d) must be -1 or at least inputs + outputs (%lld).", size,
                     static_cast<long long>(inputs) + outputs);
        return false;
    }
    return true;
}

}  // namespace

TrainingClaim::TrainingClaim(Model* model) : model_(model) {
    if (model->evolving) {
        PyErr_SetString(PyExc_RuntimeError,
                        "This model is already evolving in another call (another thread, or the fitness function "
                        "of its own func_evolve); wait for that call to finish.");
        model_ = nullptr;
        return;
    }
    model->evolving = true;
}

TrainingClaim::~TrainingClaim() {
    if (model_ != nullptr) model_->evolving = false;
}

bool checkRunLength(int popSize, int epochs) {
    if (popSize < 1) {
        PyErr_Format(PyExc_ValueError, "The argument 'pop_size' must be at least 1 (got %d).", popSize);
        return false;
    }
    if (epochs < 0) {
        PyErr_Format(PyExc_ValueError, "The argument 'epochs' must not be negative (got %d).", epochs);
        return false;
    }
    return true;
}

bool checkEvolvable(const Model* model) {
    const std::string fault = startingNetworkFault(model->network);
    if (fault.empty()) return true;
    PyErr_SetString(PyExc_ValueError, fault.c_str());
    return false;
}

namespace {

// The activation id fixed for the output nodes: -1 for None (each output
// node draws its own and mutation may change it), otherwise one of the four
// activation names.
bool parseOutputActivation(PyObject* value, int& id) {
    id = -1;
    if (value == nullptr || value == Py_None) return true;
    const char* name = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
    if (name != nullptr) id = nameToInt(name);
    if (name == nullptr || id == UNKNOWN_ACTIVATION) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError,
                     "output_activation must be None, \"linear\", \"tanh\", \"sigmoid\" or \"relu\" (got %R).",
                     value);
        return false;
    }
    return true;
}

int Model_init(PyObject* self, PyObject* args, PyObject* kwds) {
    static const char* keywords[] = {"inputs", "outputs", "size", "recurrent", "output_activation", "seed", nullptr};
    int inputs = 0;
    int outputs = 0;
    int size = -1;
    int recurrent = 0;
    PyObject* outputActivationArgument = nullptr;
    PyObject* seed = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "ii|ipOO", const_cast<char**>(keywords), &inputs, &outputs,
                                     &size, &recurrent, &outputActivationArgument, &seed)) {
        return -1;
    }
    std::optional<std::uint64_t> runKey;
    if (!runKeyArgument(seed, runKey) || !checkModelCounts(inputs, outputs, size)) return -1;
    int outputActivation = -1;
    if (!parseOutputActivation(outputActivationArgument, outputActivation)) return -1;

    auto* model = reinterpret_cast<Model*>(self);
    const bool built = guardedRun([&] {
        const RunStreamScope stream(runKey ? *runKey : nextRunKey());
        Network network(inputs, outputs, recurrent != 0);
        if (size != -1) network.setSize(size);
        network.initializeWeights();
        network.outputActivation = outputActivation;
        network.pinOutputActivations();
        model->network = std::move(network);
    });
    if (!built) return -1;
    model->recurrent = recurrent != 0;
    model->inputs = inputs;
    model->outputs = outputs;
    model->compiled = false;
    model->size = model->network.size;
    Py_CLEAR(model->history);
    Py_CLEAR(model->feature_names);
    return 0;
}

PyObject* Model_get_history(PyObject* self, void*) {
    PyObject* history = reinterpret_cast<Model*>(self)->history;
    return Py_NewRef(history != nullptr ? history : Py_None);
}

// As in scikit-learn, the attribute exists only after evolve was given a
// DataFrame with str column names.
PyObject* Model_get_feature_names(PyObject* self, void*) {
    PyObject* names = reinterpret_cast<Model*>(self)->feature_names;
    if (names == nullptr) {
        PyErr_SetString(PyExc_AttributeError,
                        "'feature_names_in_': this model was not evolved on a DataFrame with column names.");
        return nullptr;
    }
    PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    return PyObject_CallMethod(numpy.get(), "array", "Os", names, "object");
}

PyObject* Model_get_output_activation(PyObject* self, void*) {
    const int id = reinterpret_cast<Model*>(self)->network.outputActivation;
    if (id < 0) Py_RETURN_NONE;
    return PyUnicode_FromString(activationName(id));
}

PyObject* Model_get_recurrent(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<Model*>(self)->recurrent);
}

int Model_set_recurrent(PyObject* self, PyObject* value, void*) {
    if (value == nullptr || !PyBool_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "The recurrent attribute must be a boolean.");
        return -1;
    }
    auto* model = reinterpret_cast<Model*>(self);
    model->recurrent = value == Py_True;
    model->network.recurrent = model->recurrent;
    return 0;
}

PyObject* Model_repr(PyObject* self) {
    return guardedHandler([&]() -> PyObject* {
        const auto* model = reinterpret_cast<const Model*>(self);
        const std::string fields = "inputs=" + std::to_string(model->inputs) +
                                   " outputs=" + std::to_string(model->outputs) +
                                   " size=" + std::to_string(model->size) +
                                   " recurrent=" + pythonBool(model->recurrent) +
                                   " compiled=" + pythonBool(model->compiled);
        return reprWithFields(self, fields);
    });
}

PyMethodDef Model_methods[] = {
    {"evolve", withKeywords(Model_evolve), METH_VARARGS | METH_KEYWORDS,
     "evolve(self, x_train, y_train, pop_size=100, batch_size=-1, epochs=100, validation_data=None, verbose=1, "
     "callbacks=None, seed=None, validation_split=0.0, shuffle=True, sample_weight=None, class_weight=None)\n"
     "--\n\n"
     "Evolves the network on a given dataset."},
    {"func_evolve", withKeywords(Model_func_evolve), METH_VARARGS | METH_KEYWORDS,
     "func_evolve(self, train_func, pop_size=100, epochs=100, verbose=1, validation_func=None, callbacks=None, "
     "seed=None)\n--\n\nEvolves the "
     "network on a given fitness function."},
    {"predict", withKeywords(Model_predict), METH_VARARGS | METH_KEYWORDS,
     "predict(self, x, batch_size=None, verbose=0, *, out=None)\n--\n\nPredict the the outputs for a given set of "
     "samples."},
    {"evaluate", withKeywords(Model_evaluate), METH_VARARGS | METH_KEYWORDS,
     "evaluate(self, x, y, batch_size=None, verbose=0, sample_weight=None)\n--\n\nEvaluate the the network based "
     "on the compiled losses/metrics on a given dataset."},
    {"compile", withKeywords(Model_compile), METH_VARARGS | METH_KEYWORDS,
     "compile(self, optimizer, loss, metrics, monitors)\n--\n\nConfigure the losses, metrics and monitors for "
     "evolution. For `model.evolve_func`, losses and metrics are optional."},
    {"get_nodes", reinterpret_cast<PyCFunction>(Model_get_nodes), METH_NOARGS,
     "get_nodes(self)\n--\n\nReturns a list of nodes contained in the network."},
    {"get_connections", reinterpret_cast<PyCFunction>(Model_get_connections), METH_NOARGS,
     "get_connections(self)\n--\n\nReturns a list of connections contained in the network."},
    {"to_keras", reinterpret_cast<PyCFunction>(Model_to_keras), METH_VARARGS,
     "to_keras(self)\n--\n\nConvert the Morvane model to a Keras model."},
    {"to_dot", reinterpret_cast<PyCFunction>(Model_to_dot), METH_NOARGS,
     "to_dot(self)\n--\n\nReturns a Graphviz DOT description of the network: inputs, hidden nodes by depth "
     "and outputs in layers, edge width from the weight's size and colour from its sign (blue positive, red "
     "negative), recurrent connections dashed, activations and biases as node labels."},
    {"save", withKeywords(Model_save), METH_VARARGS | METH_KEYWORDS,
     "save(self, path)\n--\n\nSaves the model using the '.mrv' format."},
    {"summary", reinterpret_cast<PyCFunction>(Model_summary), METH_NOARGS,
     "summary(self)\n--\n\nPrints the model's inputs, outputs, hidden nodes, connections, activations per "
     "node kind, whether it is recurrent and how it is compiled."},
    {"from_genome", reinterpret_cast<PyCFunction>(Model_from_genome), METH_O | METH_CLASS,
     "from_genome(genome, /)\n--\n\nA new, uncompiled Model holding a copy of the genome's network, for "
     "example one handed to a fitness function."},
    {"clear", reinterpret_cast<PyCFunction>(Model_clear), METH_NOARGS,
     "clear(self)\n--\n\nClears the recurrent state of the model, preparing it for a new sequence of inputs."},
    {"_run_state", reinterpret_cast<PyCFunction>(Model_run_state), METH_NOARGS,
     "_run_state(self)\n--\n\nThe whole state of the running evolve or func_evolve as bytes, for a backup; "
     "only during a callback's on_epoch_end."},
    {"__reduce__", Model_reduce, METH_NOARGS, REDUCE_DOC},
    {"__setstate__", Model_setstate, METH_O, SETSTATE_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef Model_members[] = {
    {"size", T_INT, offsetof(Model, size), READONLY,
     "Total number of nodes in the model (including inputs and outputs)."},
    {"inputs", T_INT, offsetof(Model, inputs), READONLY, "The number of inputs of the model."},
    {"outputs", T_INT, offsetof(Model, outputs), READONLY, "The number of outputs of the model."},
    {"stop_training", T_BOOL, offsetof(Model, stop_training), 0,
     "Set to True by a training callback to stop evolve or func_evolve after the current epoch."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef Model_getset[] = {
    {"recurrent", Model_get_recurrent, Model_set_recurrent, "Returns whether the network is recurrent or not.",
     nullptr},
    {"population", Model_get_population, nullptr,
     "The current population of a running evolve or func_evolve as a list of Genome copies; readable only "
     "during a callback's on_epoch_end. With the optimizer Beta it is the epoch's last generation of "
     "candidates.",
     nullptr},
    {"history", Model_get_history, nullptr,
     "The history dict that the last evolve or func_evolve returned, or None before the first.", nullptr},
    {"feature_names_in_", Model_get_feature_names, nullptr,
     "The column names of the DataFrame that evolve was last given, as an array of str; absent otherwise.",
     nullptr},
    {"output_activation", Model_get_output_activation, nullptr,
     "The activation every output node keeps through evolution, or None when mutation may change it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject ModelType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "morvane.Model",
    .tp_basicsize = sizeof(Model),
    .tp_itemsize = 0,
    .tp_dealloc = Model_dealloc,
    .tp_repr = Model_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Model(inputs, outputs, size=-1, recurrent=False, output_activation=None, seed=None)\n--\n\n"
              "A Morvane model that can be evolved on datasets and fitness functions.",
    .tp_weaklistoffset = offsetof(Model, weakrefs),
    .tp_methods = Model_methods,
    .tp_members = Model_members,
    .tp_getset = Model_getset,
    .tp_init = Model_init,
    .tp_new = Model_new,
};

}  // namespace morvane

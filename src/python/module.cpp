// Initialisation of the compiled core, morvane._core.  The package
// morvane re-exports its types and functions; the types keep the names
// morvane.Model, morvane.Genome, morvane.optimizers.Alpha and Beta, the paths
// under which users (and pickles) find them.
#define MORVANE_IMPORTS_NUMPY
#include "python/numpy_api.hpp"

#include "python/module_functions.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"
#include "python/stdout_sink.hpp"

using morvane::PyRef;

namespace {

PyMethodDef coreFunctions[] = {
    {"load", morvane::withKeywords(morvane::morvane_load), METH_VARARGS | METH_KEYWORDS,
     "load(path)\n--\n\nLoad a model saved in the '.mrv' format."},
    {"write_file_atomically", reinterpret_cast<PyCFunction>(morvane::write_file_atomically), METH_VARARGS,
     "write_file_atomically(path, data)\n--\n\nWrite the bytes `data` to `path` as Model.save writes a "
     "model: the file there is replaced only once the new one is complete and on disk, so a failed or "
     "killed write leaves it whole. The folder must be writable; hard links to the old file are broken. "
     "Devices, pipes and /dev/stdout are written in place."},
    {"network_arrays", reinterpret_cast<PyCFunction>(morvane::network_arrays), METH_VARARGS,
     "network_arrays(model)\n--\n\n(inputs, outputs, recurrent, biases, activation ids, connections) of a "
     "model's network; connections are (from, to, weight) in ascending (from, to) order."},
    {"model_from_arrays", reinterpret_cast<PyCFunction>(morvane::model_from_arrays), METH_VARARGS,
     "model_from_arrays(inputs, outputs, biases, activations, connections)\n--\n\nA new feed-forward Model "
     "with one node per bias."},
    {"predict_many", morvane::withKeywords(morvane::predict_many), METH_VARARGS | METH_KEYWORDS,
     "predict_many(genomes, x, *, out=None)\n--\n\nPredict the outputs of every Genome or Model in a list (all "
     "with the same inputs and outputs) for the same samples, on the engine's threads. Returns one array whose "
     "first axis runs over the list: result[i] equals genomes[i].predict(x), whose recurrent state is carried as "
     "predict carries it. With out (a writeable float64 array of the result's shape) the predictions are written "
     "into it and out is returned."},
    {"set_random_seed", morvane::withKeywords(morvane::set_random_seed), METH_VARARGS | METH_KEYWORDS,
     "set_random_seed(seed)\n--\n\nSeed every random draw of the runs that follow (new models, evolve, "
     "func_evolve) with a non-negative int. The same calls on the same data then give the same models, "
     "histories and printed lines, whatever the number of threads."},
    {"set_num_threads", morvane::withKeywords(morvane::set_num_threads), METH_VARARGS | METH_KEYWORDS,
     "set_num_threads(n)\n--\n\nUse n threads (n >= 1) for evolve and func_evolve. The default is the "
     "number of cores this process may run on; more than 4 per such core are capped at that with a "
     "RuntimeWarning."},
    {"get_num_threads", reinterpret_cast<PyCFunction>(morvane::get_num_threads), METH_NOARGS,
     "get_num_threads()\n--\n\nThe number of threads evolve and func_evolve use."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef coreModule = {
    PyModuleDef_HEAD_INIT,
    "morvane._core",
    "The compiled core of morvane: its types and the engine's entry points.",
    -1,
    coreFunctions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// PyModule_AddObject steals the reference only on success.
bool addToModule(PyObject* module, const char* name, PyRef value) {
    if (!value || PyModule_AddObject(module, name, value.get()) < 0) return false;
    value.release();
    return true;
}

bool addType(PyObject* module, const char* name, PyTypeObject* type) {
    if (PyType_Ready(type) < 0) return false;
    return addToModule(module, name, PyRef::borrow(reinterpret_cast<PyObject*>(type)));
}

bool importNumpy() {
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        return false;
    }
    return true;
}

}  // namespace

PyMODINIT_FUNC PyInit__core(void) {
    if (!importNumpy()) return nullptr;
    morvane::installStdoutSink();
    PyRef module = PyRef::steal(PyModule_Create(&coreModule));
    if (!module) return nullptr;
    const bool ready = addType(module.get(), "Model", &morvane::ModelType) &&
                       addType(module.get(), "Genome", &morvane::GenomeType) &&
                       addType(module.get(), "Alpha", &morvane::AlphaType) &&
                       addType(module.get(), "Beta", &morvane::BetaType) &&
                       addToModule(module.get(), "ACTIVATION_NAMES", PyRef::steal(morvane::activationNameTuple()));
    if (!ready) return nullptr;
    return module.release();
}

// Initialisation of the extension module morvane and its submodule
// morvane.optimizers.
#define MORVANE_IMPORTS_NUMPY
#include "python/numpy_api.hpp"

#include "python/module_functions.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"

using morvane::PyRef;

namespace {

PyMethodDef morvaneFunctions[] = {
    {"from_keras", reinterpret_cast<PyCFunction>(morvane::from_keras), METH_VARARGS,
     "from_keras(keras_model)\n--\n\nConvert a Keras model to a Morvane model. This only works for Keras models "
     "that have been exported from Morvane using `model.to_keras()` with unmodified architecture."},
    {"load", reinterpret_cast<PyCFunction>(morvane::morvane_load), METH_VARARGS,
     "load(path)\n--\n\nLoad a model saved in the '.mrv' format."},
    {"set_random_seed", reinterpret_cast<PyCFunction>(morvane::set_random_seed), METH_VARARGS,
     "set_random_seed(seed)\n--\n\nSeed every random draw of the runs that follow (new models, evolve, "
     "func_evolve) with a non-negative int. The same calls on the same data then give the same models, "
     "histories and printed lines, whatever the number of threads."},
    {"set_num_threads", reinterpret_cast<PyCFunction>(morvane::set_num_threads), METH_VARARGS,
     "set_num_threads(n)\n--\n\nUse n threads (n >= 1) for evolve and func_evolve. The default is the "
     "number of cores this process may run on."},
    {"get_num_threads", reinterpret_cast<PyCFunction>(morvane::get_num_threads), METH_NOARGS,
     "get_num_threads()\n--\n\nThe number of threads evolve and func_evolve use."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef morvaneModule = {
    PyModuleDef_HEAD_INIT,
    "morvane",
    "Morvane allows training models through neuro-evolution.",
    -1,
    morvaneFunctions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyModuleDef optimizersModule = {
    PyModuleDef_HEAD_INIT, "morvane.optimizers", "Optimizers.", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// PyModule_AddObject steals the reference only on success.
bool addToModule(PyObject* module, const char* name, PyRef value) {
    if (!value || PyModule_AddObject(module, name, value.get()) < 0) return false;
    value.release();
    return true;
}

bool importNumpy() {
    if (_import_array() < 0) {
        PyErr_Print();
        PyErr_SetString(PyExc_ImportError, "numpy.core.multiarray failed to import");
        return false;
    }
    return true;
}

// `import morvane.optimizers` and `from morvane.optimizers import Alpha`
// look the submodule up in sys.modules.
bool registerSubmodule(PyObject* submodule) {
    PyObject* modules = PyImport_GetModuleDict();
    return PyDict_SetItemString(modules, "morvane.optimizers", submodule) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_optimizers(void) {
    if (PyType_Ready(&morvane::AlphaType) < 0) return nullptr;
    PyRef module = PyRef::steal(PyModule_Create2(&optimizersModule, 1013));
    if (!module) return nullptr;
    if (!addToModule(module.get(), "Alpha", PyRef::borrow(reinterpret_cast<PyObject*>(&morvane::AlphaType)))) {
        return nullptr;
    }
    return module.release();
}

PyMODINIT_FUNC PyInit_morvane(void) {
    if (!importNumpy()) return nullptr;
    if (PyType_Ready(&morvane::ModelType) < 0) return nullptr;
    if (PyType_Ready(&morvane::GenomeType) < 0) return nullptr;
    PyRef module = PyRef::steal(PyModule_Create(&morvaneModule));
    if (!module) return nullptr;
    PyRef optimizers = PyRef::steal(PyInit_optimizers());
    if (!optimizers || !registerSubmodule(optimizers.get())) return nullptr;
    if (!addToModule(module.get(), "optimizers", std::move(optimizers))) return nullptr;
    if (!addToModule(module.get(), "Model", PyRef::borrow(reinterpret_cast<PyObject*>(&morvane::ModelType)))) {
        return nullptr;
    }
    if (!addToModule(module.get(), "Genome", PyRef::borrow(reinterpret_cast<PyObject*>(&morvane::GenomeType)))) {
        return nullptr;
    }
    return module.release();
}

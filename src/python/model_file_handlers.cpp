// The Python side of the '.mrv' model file: Model.save(path) and
// morvane.load(path).
#include <Python.h>

#include <string>

#include "python/boundary.hpp"
#include "python/model_methods.hpp"
#include "python/module_functions.hpp"
#include "python/py_ref.hpp"
#include "python/records.hpp"

namespace morvane {

namespace {

// The one positional path argument of save and load: a str or any
// os.PathLike (bytes too), as the file system encodes it.  Registered
// without keyword support, so the keyword name only shows in the parser's
// messages.
bool parsePath(PyObject* args, const char* function, std::string& path) {
    static const char* keywords[] = {"location", nullptr};
    const std::string format = std::string("O&:") + function;
    PyObject* encoded = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, nullptr, format.c_str(), const_cast<char**>(keywords),
                                     PyUnicode_FSConverter, &encoded)) {
        return false;
    }
    PyRef bytes = PyRef::steal(encoded);
    path.assign(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
    return true;
}

}  // namespace

PyObject* Model_save(PyObject* self, PyObject* args) {
    return guardedHandler([&]() -> PyObject* {
        std::string path;
        if (!parsePath(args, "save", path)) return nullptr;
        reinterpret_cast<Model*>(self)->network.save(path);
        Py_RETURN_NONE;
    });
}

PyObject* morvane_load(PyObject*, PyObject* args) {
    return guardedHandler([&]() -> PyObject* {
        std::string path;
        if (!parsePath(args, "load", path)) return nullptr;
        return NetworkToModel(Network::load(path));
    });
}

}  // namespace morvane

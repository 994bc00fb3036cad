#include "python/object_repr.hpp"

#include "python/py_ref.hpp"

namespace morvane {

PyObject* reprWithFields(PyObject* self, const std::string& fields) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    if (!module) return nullptr;
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__qualname__"));
    if (!name) return nullptr;
    return PyUnicode_FromFormat("<%S.%S %s>", module.get(), name.get(), fields.c_str());
}

}  // namespace morvane

// Conversion of arbitrary NumPy arrays to native float64 arrays.
#include "python/array_bridge.hpp"

namespace morvane {

PyRef asFloat64(PyArrayObject* array) {
    if (PyArray_TYPE(array) == NPY_DOUBLE && PyArray_ISNOTSWAPPED(array)) {
        return PyRef::borrow(reinterpret_cast<PyObject*>(array));
    }
    // PyArray_FromAny steals the descriptor reference.
    return PyRef::steal(
        PyArray_FromAny(reinterpret_cast<PyObject*>(array), PyArray_DescrFromType(NPY_DOUBLE), 0, 0, 0, nullptr));
}

bool keepsShape(const Network& network, const NetworkShape& checked) {
    if (network.recurrent == checked.recurrent && network.inputs == checked.inputs &&
        network.outputs == checked.outputs) {
        return true;
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "The model was re-initialised or changed its recurrent flag while the arrays were converted.");
    return false;
}

}  // namespace morvane

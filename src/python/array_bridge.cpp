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

bool checkLastDimension(PyArrayObject* array, const std::string& name, int expected, const char* what) {
    const std::int64_t last = dimension(array, PyArray_NDIM(array) - 1);
    if (last == expected) return true;
    const std::string message = "Expected last dimension of " + name + " (" + std::to_string(last) +
                                ") to be equal to the number of " + what + " of the model (" +
                                std::to_string(expected) + ")";
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
}

bool checkIndexable(PyArrayObject* array, const std::string& name) {
    for (int k = 0; k < PyArray_NDIM(array); ++k) {
        if (dimension(array, k) <= MAX_DIMENSION) continue;
        const std::string message = "The array " + name + " has " + std::to_string(dimension(array, k)) +
                                    " entries in dimension " + std::to_string(k) +
                                    "; the largest dimension supported is " + std::to_string(MAX_DIMENSION) + ".";
        PyErr_SetString(PyExc_ValueError, message.c_str());
        return false;
    }
    return true;
}

bool keepsShape(const Network& network, const NetworkShape& checked, const char* when) {
    if (network.recurrent == checked.recurrent && network.inputs == checked.inputs &&
        network.outputs == checked.outputs) {
        return true;
    }
    const std::string message = std::string("The model was re-initialised or changed its recurrent flag ") + when;
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
    return false;
}

}  // namespace morvane

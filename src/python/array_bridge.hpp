// Helpers for reading NumPy arrays as float64 values: one conversion step
// and element reads through byte strides.
#pragma once

#include "python/numpy_api.hpp"

#include <cstring>

#include "python/py_ref.hpp"

namespace morvane {

// `array` itself (a new reference) when it already holds native-order
// float64 values, otherwise NumPy's conversion of it to float64; null with
// NumPy's error set when the conversion fails.
PyRef asFloat64(PyArrayObject* array);

inline PyArrayObject* asArray(const PyRef& ref) { return reinterpret_cast<PyArrayObject*>(ref.get()); }

// Reads one double at a byte address; memcpy keeps unaligned views safe.
inline double readDouble(const char* address) {
    double value;
    std::memcpy(&value, address, sizeof value);
    return value;
}

// Dimension k of an array as the 32-bit count the engine works with.
inline int dimension(PyArrayObject* array, int k) { return static_cast<int>(PyArray_DIM(array, k)); }

}  // namespace morvane

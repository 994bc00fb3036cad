// Helpers for reading NumPy arrays as float64 values: one conversion step
// and element reads through byte strides.
#pragma once

#include "python/numpy_api.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "genome/network.hpp"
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

// Dimension k of an array, never truncated.
inline std::int64_t dimension(PyArrayObject* array, int k) { return static_cast<std::int64_t>(PyArray_DIM(array, k)); }

// The largest dimension the engine takes: series, samples and values are
// counted in int in places (batch sizes, node counts).
constexpr std::int64_t MAX_DIMENSION = 2147483647;

// True when every dimension of `array` is at most MAX_DIMENSION; false with
// a ValueError naming `name` and the limit otherwise.
bool checkIndexable(PyArrayObject* array, const std::string& name);

// True when the last dimension of `array` equals the model's count of
// `what` ("inputs" or "outputs"); false with a ValueError naming `name`
// otherwise.
bool checkLastDimension(PyArrayObject* array, const std::string& name, int expected, const char* what);

// The kind and counts of a network that arrays were checked against.
struct NetworkShape {
    bool recurrent;
    int inputs;
    int outputs;
};

inline NetworkShape shapeOf(const Network& network) { return {network.recurrent, network.inputs, network.outputs}; }

// Python code run in the middle of a call (an ndarray subclass's
// __array_finalize__ during a conversion, a signal handler or a finalizer
// during training) may re-initialise the model that owns `network` or switch
// its kind.  True when `network` still has the shape `checked`; false with a
// RuntimeError set otherwise, its message ending in `when`.
bool keepsShape(const Network& network, const NetworkShape& checked,
                const char* when = "while the arrays were converted.");

}  // namespace morvane

// Conversion of array-likes, targets as a column, and reshape hints.
#include "python/array_like.hpp"

#include <vector>

namespace morvane {

namespace {

bool isArrayLike(PyObject* object) {
    if (PyUnicode_Check(object) || PyBytes_Check(object) || PyDict_Check(object)) return false;
    if (PyList_Check(object) || PyTuple_Check(object) || PyObject_CheckBuffer(object)) return true;
    for (const char* protocol : {"__array__", "__array_interface__", "__array_struct__"}) {
        if (PyObject_HasAttrString(object, protocol)) return true;
    }
    return false;
}

std::vector<npy_intp> shapeOf(PyArrayObject* array) {
    return std::vector<npy_intp>(PyArray_DIMS(array), PyArray_DIMS(array) + PyArray_NDIM(array));
}

std::string shapeText(const std::vector<npy_intp>& shape) {
    std::string text = "(";
    for (std::size_t k = 0; k < shape.size(); ++k) {
        if (k > 0) text += ", ";
        text += std::to_string(shape[k]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

std::string reshaped(const std::string& name, const std::vector<npy_intp>& shape) {
    return name + ".reshape" + shapeText(shape);
}

// A reshape that turns the given pair into one the model takes, or "".
std::string reshapeFor(const std::vector<npy_intp>& x, const std::vector<npy_intp>& y, const std::string& xName,
                       const std::string& yName, bool recurrent, int inputs, int outputs) {
    if (!recurrent) {
        if (x.size() == 1 && inputs == 1) return reshaped(xName, {x[0], 1}) + " (one input value per sample)";
        if (x.size() == 1 && x[0] == inputs) return reshaped(xName, {1, x[0]}) + " (a single sample)";
        if (x.size() == 2 && x[1] != inputs && x[0] == inputs) return xName + ".T (samples as rows)";
        if (y.size() == 2 && y[1] != outputs && y[0] == outputs) return yName + ".T (samples as rows)";
        if (x.size() == 3) return "Model(..., recurrent=True), which takes series (n_series, n_samples, n_inputs)";
        return "";
    }
    if (x.size() == 2 && x[1] == inputs) {
        std::string fix = reshaped(xName, {1, x[0], x[1]});
        if (y.size() == 2) fix += " and " + reshaped(yName, {1, y[0], y[1]});
        return fix + " (one series of " + std::to_string(x[0]) + " samples)";
    }
    if (x.size() == 3 && outputs == 1 && y.size() == 2 && y[0] == x[0] && (y[1] == x[1] || y[1] == 1)) {
        return reshaped(yName, {y[0], y[1], 1});
    }
    if (x.size() == 3 && outputs == 1 && y.size() == 1 && y[0] == x[0]) {
        return reshaped(yName, {y[0], 1, 1}) + " (one target per series)";
    }
    return "";
}

}  // namespace

std::string shapeText(PyArrayObject* array) { return shapeText(shapeOf(array)); }

PyRef arrayArgument(PyObject* object, const char* name) {
    if (PyArray_Check(object)) return PyRef::borrow(object);
    if (!isArrayLike(object)) {
        PyErr_Format(PyExc_TypeError,
                     "%s must be an array-like (a NumPy array, a list of numbers, a pandas DataFrame or Series, "
                     "...), not %.200s.",
                     name, Py_TYPE(object)->tp_name);
        return PyRef();
    }
    return PyRef::steal(PyArray_FromAny(object, nullptr, 0, 0, 0, nullptr));
}

PyRef targetsAsColumn(PyRef targets, PyArrayObject* inputs, bool recurrent, int outputs) {
    auto* array = reinterpret_cast<PyArrayObject*>(targets.get());
    if (recurrent || outputs != 1 || PyArray_NDIM(array) != 1 || PyArray_NDIM(inputs) != 2) return targets;
    npy_intp shape[2] = {PyArray_DIM(array, 0), 1};
    PyArray_Dims dims = {shape, 2};
    return PyRef::steal(PyArray_Newshape(array, &dims, NPY_ANYORDER));
}

void addReshapeHint(PyArrayObject* x, PyArrayObject* y, const std::string& xName, const std::string& yName,
                    bool recurrent, int inputs, int outputs) {
    const std::string fix = reshapeFor(shapeOf(x), shapeOf(y), xName, yName, recurrent, inputs, outputs);
    if (fix.empty() || !PyErr_ExceptionMatches(PyExc_ValueError)) return;
    // Built before the exception is taken out: nothing may throw while its
    // references are held bare.
    const std::string hint = "Hint: try " + fix + ".";
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Notes exist from Python 3.11 on; earlier versions show the message only.
    if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
        PyRef note = PyRef::steal(PyUnicode_FromString(hint.c_str()));
        PyRef added = note ? PyRef::steal(PyObject_CallMethod(value, "add_note", "O", note.get())) : PyRef();
        if (!added) PyErr_Clear();
    }
    PyErr_Restore(type, value, traceback);
}

}  // namespace morvane

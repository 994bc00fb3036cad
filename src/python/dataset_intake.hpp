// Intake of NumPy arrays as training data: the shape check of an input and
// target pair, and the conversions into Datasets and rows of numbers.
#pragma once

#include "python/numpy_api.hpp"

#include <string>
#include <vector>

#include "training/dataset.hpp"

namespace morvane {

// True when `x` and `y` may be used with a model of the given kind and
// counts; false with a ValueError set otherwise.  `xName` and `yName`
// appear in the messages.
bool validateDatasets(PyArrayObject* x, PyArrayObject* y, const std::string& xName, const std::string& yName,
                      bool recurrent, int inputs, int outputs);

// After validateDatasets: false with a ValueError set when `x` holds no
// series, or series without samples, which nothing can be scored on.
bool validateNotEmpty(PyArrayObject* x, const std::string& xName, const std::string& yName);

// The Dataset of an array of rank 1, 2 or 3 (empty for other ranks), read
// as float64 through the array's strides.  Throws PythonErrorAlreadySet
// when NumPy cannot convert the elements (its error is then set).
Dataset arrayToDataset(PyArrayObject* array);

// Rows of an array: d0 rows of one value for rank 1, d0 rows of d1 values
// (read at index (i, j, 0, ...)) for higher ranks.  A rank-0 array sets a
// ValueError; a failed conversion keeps NumPy's error; both then throw
// PythonErrorAlreadySet.
std::vector<std::vector<double>> arrayToRows(PyArrayObject* array);

}  // namespace morvane

// Module-level functions of morvane, implemented beside the parts they drive.
#pragma once

#include <Python.h>

namespace morvane {

// from_keras(keras_model): a new morvane.Model read from a Keras model made
// by Model.to_keras.
PyObject* from_keras(PyObject* module, PyObject* args);

// load(path): a new Model holding the network of a '.mrv' file.
PyObject* morvane_load(PyObject* module, PyObject* args);

// set_random_seed(seed): seeds every random stream of the runs that follow.
PyObject* set_random_seed(PyObject* module, PyObject* args);

// set_num_threads(n) and get_num_threads(): the threads the engine uses.
PyObject* set_num_threads(PyObject* module, PyObject* args);
PyObject* get_num_threads(PyObject* module, PyObject* args);

}  // namespace morvane

// Module-level functions of morvane, implemented beside the parts they drive.
#pragma once

#include <Python.h>

namespace morvane {

// load(path): a new Model holding the network of a '.mrv' file.
PyObject* morvane_load(PyObject* module, PyObject* args);

}  // namespace morvane

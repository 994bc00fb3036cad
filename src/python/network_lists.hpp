// The Python lists that get_nodes and get_connections return, shared by
// Model and Genome.
#pragma once

#include <Python.h>

#include "genome/network.hpp"

namespace morvane {

// [(index, {"bias": float, "activation": name}), ...]; null with the Python
// error set on failure.
PyObject* nodeList(const Network& network);

// [(from, to, {"weight": float}), ...] ascending by (from, to); null with
// the Python error set on failure.
PyObject* connectionList(const Network& network);

}  // namespace morvane

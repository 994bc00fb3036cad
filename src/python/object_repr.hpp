// The repr of Model and Genome objects.
#pragma once

#include <Python.h>

#include <string>

namespace morvane {

// "<module.Class fields>", naming the object's own class, so that a
// subclass shows under its name; null with the Python error set on failure.
PyObject* reprWithFields(PyObject* self, const std::string& fields);

inline const char* pythonBool(bool value) { return value ? "True" : "False"; }

}  // namespace morvane

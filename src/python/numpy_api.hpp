// Includes NumPy's C array interface.  The function table is shared across
// the extension's files under one symbol; only module.cpp defines
// MORVANE_IMPORTS_NUMPY and so owns (and fills) the table.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL morvane_ARRAY_API
#ifndef MORVANE_IMPORTS_NUMPY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

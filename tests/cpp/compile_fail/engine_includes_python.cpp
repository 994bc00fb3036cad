// Compiled with the engine's settings by a test that expects the compiler to
// fail: the engine has no path to the interpreter's headers.
#include <Python.h>

int engineFileThatReachesForTheInterpreter() { return 0; }

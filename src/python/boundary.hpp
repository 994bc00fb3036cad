// The one place where C++ exceptions of the engine are stopped before they
// reach the interpreter: they become Python exceptions.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <utility>

namespace morvane {

// Thrown by bridge code after it has set a Python exception itself (a
// failed NumPy conversion, for instance): the boundary leaves that
// exception in place.
struct PythonErrorAlreadySet : std::exception {
    const char* what() const noexcept override { return "a Python exception is set"; }
};

// Sets the Python exception that stands for the exception in flight.
// Must be called from inside a catch block.
void setPythonErrorFromCurrentException();

// Runs `work`; if it throws, sets the matching Python exception and returns
// `onError` instead of its result.
template <typename Result, typename Work>
Result guarded(Result onError, Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (...) {
        setPythonErrorFromCurrentException();
        return onError;
    }
}

// The same for work without a result: true on success.
template <typename Work>
bool guardedRun(Work&& work) {
    try {
        std::forward<Work>(work)();
        return true;
    } catch (...) {
        setPythonErrorFromCurrentException();
        return false;
    }
}

// A whole handler: whatever C++ throws anywhere in it (an allocation while a
// message or a copy is built, say) becomes the Python error, and the handler
// returns null.
template <typename Work>
PyObject* guardedHandler(Work&& work) {
    return guarded(static_cast<PyObject*>(nullptr), std::forward<Work>(work));
}

}  // namespace morvane

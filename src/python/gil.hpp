// Running engine work without the interpreter lock, so that other Python
// threads go on meanwhile, and taking it back briefly for what needs it
// (signal polls, callbacks).
#pragma once

#include <Python.h>

#include <utility>

#include "training/interruption.hpp"

namespace morvane {

// Releases the lock for the object's life; the owner must not touch Python
// objects except inside withLock().
class ReleasedLock {
public:
    ReleasedLock() : saved_(PyEval_SaveThread()) {}
    ~ReleasedLock() { PyEval_RestoreThread(saved_); }
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;

    // Runs `work` holding the lock, and releases it again afterwards, also
    // when `work` throws.  Interpreter code run meanwhile may call the
    // engine again, which must not poll through this lock.
    template <typename Work>
    auto withLock(Work&& work) {
        const InterruptionPause pause;
        PyEval_RestoreThread(saved_);
        struct Release {
            PyThreadState*& saved;
            ~Release() { saved = PyEval_SaveThread(); }
        } release{saved_};
        return std::forward<Work>(work)();
    }

    // A poll for the engine: false once a signal handler has raised (its
    // exception is then set).
    bool signalsAllowGoingOn() {
        return withLock([] { return PyErr_CheckSignals() == 0; });
    }

private:
    PyThreadState* saved_;
};

}  // namespace morvane

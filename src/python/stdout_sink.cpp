// The engine's lines follow the interpreter's sys.stdout.  While sys.stdout
// is the process's own standard output the bytes go out through the C
// library exactly as without the interpreter; when it is something else (a
// notebook's stream, contextlib.redirect_stdout, a logging wrapper) the same
// text is handed to its write method, so it lands where the user's prints do.
#include "python/stdout_sink.hpp"

#include "python/py_ref.hpp"
#include "variation/output.hpp"

namespace morvane {

namespace {

// Python's own standard output: the very object the interpreter started
// with, still writing to file descriptor 1.  Any replacement object is
// taken as the user's wish to see the output there, whatever it wraps.
bool isProcessStandardOutput(PyObject* stream) {
    if (stream != PySys_GetObject("__stdout__")) return false;
    PyRef fd = PyRef::steal(PyObject_CallMethod(stream, "fileno", nullptr));
    if (!fd) {
        PyErr_Clear();
        return false;
    }
    const long number = PyLong_AsLong(fd.get());
    if (number == -1 && PyErr_Occurred()) PyErr_Clear();
    return number == 1;
}

// Text the interpreter's stream may still hold goes out first, so the
// order of the user's prints and the engine's lines is kept.
void flushQuietly(PyObject* stream) {
    PyRef result = PyRef::steal(PyObject_CallMethod(stream, "flush", nullptr));
    if (!result) PyErr_Clear();
}

bool writeToStream(PyObject* stream, const char* text, std::size_t length) {
    PyRef line = PyRef::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(length), "replace"));
    if (!line) return false;
    PyRef written = PyRef::steal(PyObject_CallMethod(stream, "write", "O", line.get()));
    if (!written) return false;
    PyRef flushed = PyRef::steal(PyObject_CallMethod(stream, "flush", nullptr));
    return static_cast<bool>(flushed);
}

// A stream that fails must not lose the line nor end the engine's work with
// an exception it cannot carry: the line goes to the C library instead.  An
// interrupt that arrived while the stream's Python code ran is raised again
// as a pending signal, so the next poll of the training loop sees it.
void recoverFromStreamError(const char* text, std::size_t length) {
    const bool interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) != 0;
    PyErr_Clear();
    if (interrupted) PyErr_SetInterrupt();
    writeToStandardOutput(text, length);
}

void writeWithInterpreter(const char* text, std::size_t length) {
    PyObject* stream = PySys_GetObject("stdout");
    if (stream == nullptr || stream == Py_None) {
        writeToStandardOutput(text, length);
        return;
    }
    PyRef keep = PyRef::borrow(stream);
    if (isProcessStandardOutput(stream)) {
        flushQuietly(stream);
        writeToStandardOutput(text, length);
        return;
    }
    if (!writeToStream(stream, text, length)) recoverFromStreamError(text, length);
}

void writeThroughInterpreter(const char* text, std::size_t length) {
    const PyGILState_STATE gil = PyGILState_Ensure();
    // An exception already set by the caller stays untouched.
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    writeWithInterpreter(text, length);
    PyErr_Restore(type, value, traceback);
    PyGILState_Release(gil);
}

}  // namespace

void installStdoutSink() { setOutputSink(&writeThroughInterpreter); }

}  // namespace morvane

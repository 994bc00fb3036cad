// Translation of engine exceptions into Python exceptions.
#include "python/boundary.hpp"

#include <cstring>
#include <stdexcept>

namespace morvane {

void setPythonErrorFromCurrentException() {
    try {
        throw;
    } catch (const PythonErrorAlreadySet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "A conversion failed without an error message.");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        // The variation operators throw with an empty message after printing
        // their own line; the Python side still deserves words.
        const char* message = error.what();
        if (message == nullptr || std::strlen(message) == 0) {
            message = "The evolution engine failed (a network became invalid); see the message printed above.";
        }
        PyErr_SetString(PyExc_RuntimeError, message);
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "The evolution engine failed with an unknown error.");
    }
}

}  // namespace morvane

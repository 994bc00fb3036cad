// The variation operators' one-line reports on standard output.
#pragma once

#include <cstdio>
#include <stdexcept>

namespace morvane {

// Writes `message` and a newline through the C library, flushed so that it
// keeps its place among the interpreter's own output.
inline void printReport(const char* message) {
    std::puts(message);
    std::fflush(stdout);
}

// A broken network: the report, then an exception without a message of its
// own (the caller has nothing to add to the printed line).
[[noreturn]] inline void reportBrokenNetwork(const char* message) {
    printReport(message);
    throw std::invalid_argument("");
}

}  // namespace morvane

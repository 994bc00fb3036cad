// The variation operators' one-line reports on standard output.
#pragma once

#include <stdexcept>
#include <string>

#include "variation/output.hpp"

namespace morvane {

// Writes `message` and a newline to the user's output.
inline void printReport(const char* message) { writeOutput(std::string(message) + "\n"); }

// A broken network: the report, then an exception without a message of its
// own (the caller has nothing to add to the printed line).
[[noreturn]] inline void reportBrokenNetwork(const char* message) {
    printReport(message);
    throw std::invalid_argument("");
}

}  // namespace morvane

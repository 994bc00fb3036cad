// The engine's output sink.
#include "variation/output.hpp"

#include <atomic>
#include <cstdio>

namespace morvane {

namespace {

std::atomic<OutputSink> currentSink{nullptr};

}  // namespace

void writeToStandardOutput(const char* text, std::size_t length) {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
}

void setOutputSink(OutputSink sink) { currentSink.store(sink, std::memory_order_release); }

void writeOutput(std::string_view text) {
    const OutputSink sink = currentSink.load(std::memory_order_acquire);
    (sink ? sink : writeToStandardOutput)(text.data(), text.size());
}

}  // namespace morvane

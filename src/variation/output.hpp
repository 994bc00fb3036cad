// Where the engine's lines for the user go: progress lines, the batch-size
// warning and the variation operators' reports.  By default they are written
// to the process's standard output through the C library; the interpreter's
// side installs a sink that follows the interpreter's own stdout (a notebook,
// a redirection), so the engine itself never needs to know about it.
#pragma once

#include <cstddef>
#include <string_view>

namespace morvane {

// Receives the exact bytes of one line or message.  It may be called from
// any thread that runs engine code.
using OutputSink = void (*)(const char* text, std::size_t length);

// Installs `sink`; null restores the C library's standard output.
void setOutputSink(OutputSink sink);

// Writes `text` through the current sink.
void writeOutput(std::string_view text);

// The default sink: the bytes to the C library's stdout, flushed, so that a
// line without a newline shows at once and keeps its place among other output.
void writeToStandardOutput(const char* text, std::size_t length);

}  // namespace morvane

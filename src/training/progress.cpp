// Formatting and printing of progress lines.  Each line is built in memory
// and written in one piece to the user's output; it starts with a carriage
// return so that a line without a newline is overwritten by the next one.
#include "training/progress.hpp"

#include <cmath>
#include <cstdio>

#include "training/losses.hpp"
#include "variation/output.hpp"

namespace morvane {

namespace {

constexpr int BAR_WIDTH = 30;

std::string twoDigits(int value) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%02d", value);
    return digits;
}

// The name a position of the id list is shown under: the loss is always
// "loss", the metrics go by their own names.
std::string valueName(const std::vector<int>& ids, std::size_t position) {
    return position == 0 ? std::string("loss") : std::string(lossNames[ids[position]]);
}

std::string progressBar(int batch, int batches) {
    const double progress = static_cast<double>(batch + 1) / batches;
    std::string bar;
    for (int i = 0; i < BAR_WIDTH; ++i) {
        if (static_cast<double>(i) / BAR_WIDTH < progress) {
            bar += "=";
        } else if (static_cast<double>(i - 1) / BAR_WIDTH < progress) {
            bar += ">";
        } else {
            bar += ".";
        }
    }
    return bar;
}

}  // namespace

double millisecondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1000000.0;
}

std::string millisecondsToString(double ms) {
    const double hours = std::floor(ms / 1000 / 60 / 60);
    const double rest = ms - hours * 1000 * 60 * 60;
    const double minutes = std::floor(rest / 1000 / 60);
    const double rest2 = rest - minutes * 1000 * 60;
    const int h = static_cast<int>(hours);
    const int m = static_cast<int>(minutes);
    const int s = static_cast<int>(std::floor(rest2 / 1000));
    if (h > 0) return std::to_string(h) + ":" + twoDigits(m) + ":" + twoDigits(s);
    if (m > 0) return std::to_string(m) + ":" + twoDigits(s);
    if (s > 0) return std::to_string(s) + "s";
    return std::to_string(static_cast<int>(rest2)) + "ms";
}

void printUpdate(int verbose, const std::vector<int>& monitors, int size, const std::vector<int>& ids,
                 std::chrono::steady_clock::time_point start, int epoch, int epochs, int batch, int batches,
                 const std::vector<double>& values, bool hasValidation, const std::vector<double>& valValues) {
    const bool lastBatch = batch + 1 == batches;
    if (verbose == 0 || (verbose == 2 && !lastBatch)) return;
    const std::string star = batches > 1 ? "*" : "";

    std::string line = "\rEpoch " + std::to_string(epoch + 1) + "/" + std::to_string(epochs);
    if (verbose == 1) {
        line += " - " + std::to_string(batch + 1) + "/" + std::to_string(batches) + " [" +
                progressBar(batch, batches) + "]";
    }
    const double elapsed = millisecondsSince(start);
    line += " - ";
    if (lastBatch) {
        line += millisecondsToString(elapsed);
        if (verbose == 1) line += " " + millisecondsToString(elapsed / batches) + "/step";
    } else {
        line += "ETA: " + millisecondsToString(elapsed / (batch + 1) * batches - elapsed);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        line += " - " + valueName(ids, i) + star + ": " + std::to_string(values[i] / (batch + 1));
    }
    if (hasValidation) {
        for (std::size_t j = 0; j < ids.size(); ++j) {
            line += " - val_" + valueName(ids, j) + ": " + std::to_string(valValues[j]);
        }
    }
    if (!monitors.empty()) line += " - size: " + std::to_string(size);
    if (lastBatch) line += "\n";
    writeOutput(line);
}

void printUpdate_func(int verbose, const std::vector<int>& monitors, int size,
                      std::chrono::steady_clock::time_point start, int epoch, int epochs, double loss,
                      bool hasValidation, double valLoss) {
    if (verbose == 0) return;
    std::string line = "\rEpoch " + std::to_string(epoch + 1) + "/" + std::to_string(epochs) + " - " +
                       millisecondsToString(millisecondsSince(start)) + " - loss: " + std::to_string(loss);
    if (hasValidation) line += " - val_loss: " + std::to_string(valLoss);
    if (!monitors.empty()) line += " - size: " + std::to_string(size);
    line += "\n";
    writeOutput(line);
}

}  // namespace morvane

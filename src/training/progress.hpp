// Progress lines written to standard output while a model evolves.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace morvane {

// A short duration such as "523ms", "7s", "2:05" or "1:02:05" (ms >= 0).
std::string millisecondsToString(double ms);

// The line after a batch of the dataset loop.  `values` are running sums
// over batches 0 .. batch (divided here by batch + 1); `valValues` are shown
// as they are.  verbose 0 prints nothing, 2 only the line after the last
// batch, 1 a line with bar and time per step after every batch, any other
// value a line after every batch without them.
void printUpdate(int verbose, const std::vector<int>& monitors, int size, const std::vector<int>& ids,
                 std::chrono::steady_clock::time_point start, int epoch, int epochs, int batch, int batches,
                 const std::vector<double>& values, bool hasValidation, const std::vector<double>& valValues);

// The line after an epoch of the fitness-function loop.
void printUpdate_func(int verbose, const std::vector<int>& monitors, int size,
                      std::chrono::steady_clock::time_point start, int epoch, int epochs, double loss,
                      bool hasValidation, double valLoss);

// Milliseconds elapsed since `start` on the steady clock.
double millisecondsSince(std::chrono::steady_clock::time_point start);

}  // namespace morvane

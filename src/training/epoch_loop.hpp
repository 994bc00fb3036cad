// What the dataset loops of both optimizers share around their own step:
// cutting an epoch into batches laid out for the candidates, the running
// sums and progress lines of an epoch, and the calls of the caller's hooks
// between epochs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "genome/network.hpp"
#include "training/data_view.hpp"
#include "training/evolution.hpp"
#include "training/generation.hpp"
#include "training/run_state.hpp"

namespace morvane {

// A batch laid out series next to each other, so that every candidate
// loads a value for a block of series with one copy.  Batches beyond
// BATCH_COPY_LIMIT bytes are read where they are.
constexpr std::size_t BATCH_COPY_LIMIT = std::size_t{32} << 20;

struct BatchCopy {
    BatchCopy(const DataView& x, const DataView& y) : x(x, BATCH_COPY_LIMIT), y(y, BATCH_COPY_LIMIT) {}
    SeriesMajorCopy x;
    SeriesMajorCopy y;
};

// The training series cut into batches of `batchSize`, drawn through a
// shuffled index of the series (the data themselves never move).  With one
// batch per epoch there is no index and the batch is laid out once for
// the whole run.
class EpochBatches {
public:
    EpochBatches(const TrainingData& data, int batchSize);
    EpochBatches(const EpochBatches&) = delete;
    EpochBatches& operator=(const EpochBatches&) = delete;

    int count() const { return count_; }
    // Position k of the shuffled data is series order()[k]; the loop
    // shuffles it (or puts a saved one back) between epochs.  Empty with one
    // batch per epoch.
    std::vector<std::int64_t>& order() { return order_; }
    const std::vector<std::int64_t>& order() const { return order_; }
    // Batch `batch` of the current order, laid out.  Valid until the next
    // call.
    const BatchCopy& laidOut(int batch);

private:
    const TrainingData& data_;
    std::size_t batchSize_;
    int count_;
    std::vector<std::int64_t> order_;
    std::optional<BatchCopy> copy_;
};

// The running sums of an epoch over its batches, and its progress lines.
class EpochTally {
public:
    // Started when the epoch's work starts: the lines show the time since.
    EpochTally(const EvolutionSettings& settings, int epoch, int batches);

    // The best member of batch `batch` (its node count and score row); every
    // batch but the last prints the running line.
    void addBatch(int batch, int bestSize, const std::vector<double>& bestRow);

    // The epoch's record, after its final line: the means over the batches,
    // the best member's score row on the validation data (empty without)
    // and its node count.
    EpochRecord finish(int bestSize, bool hasValidation, std::vector<double> validation);

private:
    const EvolutionSettings& settings_;
    int epoch_;
    int batches_;
    std::chrono::steady_clock::time_point start_;
    std::vector<double> values_;
    double size_ = 0.0;
};

// What a dataset loop's state holds whatever its optimizer: the call's
// facts, the epochs done, the run's random state and the series' order.
RunState loopState(const RunIdentity& identity, const EvolutionRun& run, const std::vector<std::int64_t>& order,
                   const std::vector<EpochRecord>& history);

// The caller's hooks run its own code, which answers to no watch of this
// run and draws from streams of its own (CallerStreamScope), so that what
// it does never moves the run.  False ends the training.
bool callEpochBegin(const EvolutionHooks& hooks, int epoch, const EvolutionRun& run);
bool callEpochEnd(const EvolutionHooks& hooks, int epoch, const EpochRecord& record, const Network& best,
                  const RunSnapshot& snapshot, const EvolutionRun& run);
bool hasEpochEnd(const EvolutionHooks& hooks);

}  // namespace morvane

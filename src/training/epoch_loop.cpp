// The batches, tallies and hook calls of the dataset loops.
#include "training/epoch_loop.hpp"

#include <algorithm>
#include <numeric>
#include <utility>

#include "training/interruption.hpp"
#include "training/progress.hpp"

namespace morvane {

EpochBatches::EpochBatches(const TrainingData& data, int batchSize)
    : data_(data),
      batchSize_(static_cast<std::size_t>(batchSize)),
      count_(batchCount(static_cast<int>(data.x.series), batchSize)) {
    if (count_ > 1) {
        order_.resize(static_cast<std::size_t>(data.x.series));
        std::iota(order_.begin(), order_.end(), std::int64_t{0});
    }
}

const BatchCopy& EpochBatches::laidOut(int batch) {
    if (count_ == 1 && copy_) return *copy_;
    DataView x = data_.x;
    DataView y = data_.y;
    if (count_ > 1) {
        x.order = order_.data();
        y.order = order_.data();
    }
    const auto series = static_cast<std::size_t>(data_.x.series);
    const std::size_t first = static_cast<std::size_t>(batch) * batchSize_;
    const auto count = static_cast<std::int64_t>(std::min(first + batchSize_, series) - first);
    copy_.emplace(x.range(static_cast<std::int64_t>(first), count), y.range(static_cast<std::int64_t>(first), count));
    return *copy_;
}

EpochTally::EpochTally(const EvolutionSettings& settings, int epoch, int batches)
    : settings_(settings),
      epoch_(epoch),
      batches_(batches),
      start_(std::chrono::steady_clock::now()),
      values_(settings.ids.size(), 0.0) {}

void EpochTally::addBatch(int batch, int bestSize, const std::vector<double>& bestRow) {
    size_ += bestSize;
    for (std::size_t k = 0; k < values_.size(); ++k) values_[k] += bestRow[k];
    if (batch < batches_ - 1) {
        const int meanSize = static_cast<int>(size_ / (batch + 1));
        printUpdate(settings_.verbose, settings_.monitors, meanSize, settings_.ids, start_, epoch_, settings_.epochs,
                    batch, batches_, values_, false, {});
    }
}

EpochRecord EpochTally::finish(int bestSize, bool hasValidation, std::vector<double> validation) {
    EpochRecord record;
    record.validation = std::move(validation);
    record.size = bestSize;
    printUpdate(settings_.verbose, settings_.monitors, record.size, settings_.ids, start_, epoch_, settings_.epochs,
                batches_ - 1, batches_, values_, hasValidation, record.validation);
    record.values = std::move(values_);
    for (double& value : record.values) value /= batches_;
    return record;
}

RunState loopState(const RunIdentity& identity, const EvolutionRun& run, const std::vector<std::int64_t>& order,
                   const std::vector<EpochRecord>& history) {
    RunState state;
    state.identity = identity;
    state.epochsDone = static_cast<int>(history.size());
    state.runKey = run.key();
    state.step = run.step();
    state.runStream = run.stream();
    state.order = order;
    state.history = history;
    return state;
}

bool callEpochBegin(const EvolutionHooks& hooks, int epoch, const EvolutionRun& run) {
    if (!hooks.onEpochBegin) return true;
    const InterruptionPause pause;
    const CallerStreamScope callerStream(run, 0);
    return hooks.onEpochBegin(epoch);
}

bool hasEpochEnd(const EvolutionHooks& hooks) { return hooks.onEpochEnd || hooks.onEpochEndWithRun; }

bool callEpochEnd(const EvolutionHooks& hooks, int epoch, const EpochRecord& record, const Network& best,
                  const RunSnapshot& snapshot, const EvolutionRun& run) {
    if (!hasEpochEnd(hooks)) return true;
    const InterruptionPause pause;
    const CallerStreamScope callerStream(run, 1);
    if (hooks.onEpochEndWithRun) return hooks.onEpochEndWithRun(epoch, record, best, snapshot);
    return hooks.onEpochEnd(epoch, record, best);
}

}  // namespace morvane

// The dataset evolution loop.
#include "training/evolution.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <utility>

#include "training/generation.hpp"
#include "training/losses.hpp"
#include "training/progress.hpp"
#include "training/run_state.hpp"
#include "variation/output.hpp"
#include "variation/random.hpp"
#include "variation/selection.hpp"

namespace morvane {

namespace {

using Clock = std::chrono::steady_clock;
using ScoreTable = std::vector<std::vector<double>>;

// The population with its score rows of the latest batch, and the best
// member found so far.
struct Generation {
    std::vector<Network> population;
    // Networks whose storage the next step's children take.
    std::vector<Network> spare;
    ScoreTable fitness;
    Network best;
    int bestIndex = -1;
};

// Per-epoch running sums over the batches.
struct EpochSums {
    std::vector<double> values;
    double size = 0.0;
};

// A random permutation of the series index from the run's stream; the next
// epoch shuffles the already shuffled index again.
void shuffleOrder(std::vector<std::int64_t>& order) { shuffleDraw(order); }

std::vector<double> lossesOf(const ScoreTable& table) {
    std::vector<double> losses;
    losses.reserve(table.size());
    for (const std::vector<double>& row : table) losses.push_back(row[0]);
    return losses;
}

// The first member with the lowest finite-range loss becomes the best.  A
// batch without one keeps the previous best, and the very first batch then
// falls back on member 0 so that there always is a best member.
void chooseBest(Generation& generation) {
    int index = bestMemberIndex(generation.fitness);
    if (index < 0 && generation.bestIndex < 0) index = 0;
    if (index < 0) return;
    generation.best = generation.population[static_cast<std::size_t>(index)];
    generation.bestIndex = index;
}

// The parents' score rows (the even candidate positions) beside the
// children's.  With `parentsScored` they keep the rows they were selected
// with: the batch is the one they were scored on, and scoring is
// deterministic.
void scoreParents(std::vector<Network>& candidates, const ScoreTable& parentRows, bool parentsScored,
                  const DataView& x, const DataView& y, const std::vector<int>& ids, const EvolutionRun& run,
                  ScoreTable& scores) {
    if (parentsScored) {
        for (std::size_t i = 0; i < parentRows.size(); ++i) scores[2 * i] = parentRows[i];
        return;
    }
    run.forEach(candidates.size() / 2, [&](std::size_t i) {
        const ScratchLease lease;
        scores[2 * i] = evaluateKeepingState(candidates[2 * i], x, y, ids, lease.scratch());
    });
}

// Every candidate reads the batch: laid out series next to each other once,
// each of them loads a value for a block of series with one copy.  Batches
// beyond this size are read where they are.
constexpr std::size_t BATCH_COPY_LIMIT = std::size_t{32} << 20;

// A batch laid out for the candidates; with one batch per epoch it is made
// once for the whole run.
struct BatchCopy {
    BatchCopy(const DataView& x, const DataView& y) : x(x, BATCH_COPY_LIMIT), y(y, BATCH_COPY_LIMIT) {}
    SeriesMajorCopy x;
    SeriesMajorCopy y;
};

void runBatch(Generation& generation, const BatchCopy& batch, const EvolutionSettings& settings, bool parentsScored,
              EpochSums& sums, EvolutionRun& run) {
    const DataView& x = batch.x.view();
    const DataView& y = batch.y.view();
    // The population is replaced by the selection: its members move into
    // the candidates, and the winners out of them, instead of being copied.
    // Children are scored by the task that made them.
    const std::vector<double> fitness = lossesOf(generation.fitness);
    ScoreTable scores(2 * generation.population.size());
    auto scoreChild = [&](std::size_t i, Network& child) {
        const ScratchLease lease;
        scores[2 * i + 1] = evaluateKeepingState(child, x, y, settings.ids, lease.scratch());
    };
    std::vector<Network> candidates =
        makeCandidates(std::move(generation.population), fitness, run, scoreChild, &generation.spare);
    const FreedAsideOnUnwind candidatesAside(candidates);
    scoreParents(candidates, generation.fitness, parentsScored, x, y, settings.ids, run, scores);
    Selection selected = tournamentSelect(std::move(candidates), scores, settings.populationSize,
                                          [&run](std::size_t count, const std::function<void(std::size_t)>& task) {
                                              run.forEach(count, task);
                                          });
    keepAsSpare(candidates, generation.spare, candidates.size());
    generation.fitness = std::move(selected.first);
    generation.population = std::move(selected.second);
    chooseBest(generation);

    sums.size += generation.best.size;
    const std::vector<double>& bestRow = generation.fitness[static_cast<std::size_t>(generation.bestIndex)];
    for (std::size_t k = 0; k < sums.values.size(); ++k) sums.values[k] += bestRow[k];
}

// The loop's variables at the end of an epoch, seen as a snapshot of the run.
class DatasetRunSnapshot : public RunSnapshot {
public:
    DatasetRunSnapshot(Generation& generation, const EvolutionRun& run, const std::vector<std::int64_t>& order,
                       const bool& parentsScored, const std::vector<EpochRecord>& history, const RunIdentity& identity)
        : generation_(generation), run_(run), order_(order), parentsScored_(parentsScored), history_(history),
          identity_(identity) {}

    const std::vector<Network>& population() const override { return generation_.population; }

    std::string encoded() const override {
        RunState state;
        state.identity = identity_;
        state.epochsDone = static_cast<int>(history_.size());
        state.runKey = run_.key();
        state.step = run_.step();
        state.runStream = run_.stream();
        state.order = order_;
        state.parentsScored = parentsScored_;
        state.bestIndex = generation_.bestIndex;
        state.history = history_;
        return encodeLending(state, generation_.population, generation_.best, generation_.fitness);
    }

private:
    Generation& generation_;
    const EvolutionRun& run_;
    const std::vector<std::int64_t>& order_;
    const bool& parentsScored_;
    const std::vector<EpochRecord>& history_;
    const RunIdentity& identity_;
};

// The caller's hooks run its own code, which answers to no watch of this run.
bool endEpoch(const EvolutionHooks& hooks, int epoch, const EpochRecord& record, const Network& best,
              const RunSnapshot& snapshot, const EvolutionRun& run) {
    const InterruptionPause pause;
    const CallerStreamScope callerStream(run, 1);
    if (hooks.onEpochEndWithRun) return hooks.onEpochEndWithRun(epoch, record, best, snapshot);
    return hooks.onEpochEnd(epoch, record, best);
}

bool beginEpoch(const EvolutionHooks& hooks, int epoch, const EvolutionRun& run) {
    const InterruptionPause pause;
    const CallerStreamScope callerStream(run, 0);
    return hooks.onEpochBegin(epoch);
}

void resumeGeneration(const RunState& state, Generation& generation, std::vector<std::int64_t>& order,
                      bool& parentsScored, std::vector<EpochRecord>& history, EvolutionRun& run) {
    generation.population = state.population;
    generation.fitness = state.fitness;
    generation.best = state.best;
    generation.bestIndex = state.bestIndex;
    if (!state.order.empty()) order = state.order;
    parentsScored = state.parentsScored;
    history = state.history;
    run.resume(state.runKey, state.step, state.runStream);
}

}  // namespace

int resolveBatchSize(int requested, int seriesCount, bool warn) {
    if (requested == -1) return seriesCount;
    if (warn && static_cast<double>(requested) < 0.1 * static_cast<double>(seriesCount)) {
        writeOutput(
            "WARNING! The batch size is less than 10% the number of samples in your dataset. If the dataset is "
            "highly nonlinear, individual batches may not represent your dataset correctly and the loss can be "
            "extremely underestimated. Make sure to use a validation set to monitor the actual loss closely.\n");
    }
    return requested;
}

int batchCount(int seriesCount, int batchSize) {
    // Integer arithmetic: a float quotient would lose series beyond 2^24.
    return static_cast<int>((static_cast<long long>(seriesCount) + batchSize - 1) / batchSize);
}

std::optional<Network> evolveOnDataset(const Network& start, const TrainingData& data,
                                       const EvolutionSettings& settings, const EvolutionHooks& hooks,
                                       std::vector<EpochRecord>& history) {
    history.clear();
    try {
        EvolutionRun run(hooks.keepGoing, settings.runKey);
        const InterruptionWatch watching = run.watch();
        const std::size_t idCount = settings.ids.size();
        Generation generation;
        const FreedAsideOnUnwind populationAside(generation.population);
        const FreedAsideOnUnwind spareAside(generation.spare);
        if (!hooks.resumeFrom) {
            // The population first: the larger request, which says what it
            // needs when memory runs short.
            generation.population = initialPopulation(start, settings.populationSize, run);
            generation.fitness.assign(static_cast<std::size_t>(settings.populationSize),
                                      std::vector<double>(idCount, 0.0));
            generation.best = generation.population[0];
        }

        const auto seriesCount = static_cast<std::size_t>(data.x.series);
        const std::size_t batchSize = static_cast<std::size_t>(settings.batchSize);
        const int batches = batchCount(static_cast<int>(seriesCount), settings.batchSize);
        // Position k of the shuffled data is series order[k].
        std::vector<std::int64_t> order;
        DataView x = data.x;
        DataView y = data.y;
        // With one batch the data never change, so the survivors' rows stay
        // valid once every member has been scored.
        bool parentsScored = false;
        if (batches > 1) {
            order.resize(seriesCount);
            std::iota(order.begin(), order.end(), std::int64_t{0});
        }
        if (hooks.resumeFrom) resumeGeneration(*hooks.resumeFrom, generation, order, parentsScored, history, run);
        if (batches > 1) {
            x.order = order.data();
            y.order = order.data();
        }
        std::optional<BatchCopy> laidOut;
        const DatasetRunSnapshot snapshot(generation, run, order, parentsScored, history, hooks.identity);

        for (int epoch = static_cast<int>(history.size()); epoch < settings.epochs; ++epoch) {
            if (hooks.onEpochBegin && !beginEpoch(hooks, epoch, run)) break;
            const Clock::time_point epochStart = Clock::now();
            if (batches > 1 && settings.shuffle) shuffleOrder(order);
            EpochSums sums{std::vector<double>(idCount, 0.0), 0.0};

            for (int batch = 0; batch < batches; ++batch) {
                run.checkPoll();
                const std::size_t first = static_cast<std::size_t>(batch) * batchSize;
                const std::size_t last = std::min(first + batchSize, seriesCount);
                const auto count = static_cast<std::int64_t>(last - first);
                if (batches > 1 || !laidOut) {
                    laidOut.emplace(x.range(static_cast<std::int64_t>(first), count),
                                      y.range(static_cast<std::int64_t>(first), count));
                }
                runBatch(generation, *laidOut, settings, parentsScored, sums, run);
                parentsScored = batches == 1;
                if (batch < batches - 1) {
                    const int meanSize = static_cast<int>(sums.size / (batch + 1));
                    printUpdate(settings.verbose, settings.monitors, meanSize, settings.ids, epochStart, epoch,
                                settings.epochs, batch, batches, sums.values, false, {});
                }
            }

            EpochRecord record;
            if (data.hasValidation) {
                record.validation = evaluate(generation.best, data.xVal, data.yVal, settings.ids);
            }
            record.size = generation.best.size;
            printUpdate(settings.verbose, settings.monitors, record.size, settings.ids, epochStart, epoch,
                        settings.epochs, batches - 1, batches, sums.values, data.hasValidation, record.validation);
            record.values = std::move(sums.values);
            for (double& value : record.values) value /= batches;
            history.push_back(std::move(record));
            const bool hooked = hooks.onEpochEnd || hooks.onEpochEndWithRun;
            if (hooked && !endEpoch(hooks, epoch, history.back(), generation.best, snapshot, run)) break;
        }
        return std::move(generation.best);
    } catch (const Interrupted&) {
        return std::nullopt;
    }
}

std::optional<Network> evolveOnDataset(const Network& start, const TrainingData& data,
                                       const EvolutionSettings& settings, const std::function<bool()>& keepGoing,
                                       std::vector<EpochRecord>& history,
                                       const EpochHook& onEpochEnd) {
    EvolutionHooks hooks;
    hooks.keepGoing = keepGoing;
    hooks.onEpochEnd = onEpochEnd;
    return evolveOnDataset(start, data, settings, hooks, history);
}

}  // namespace morvane

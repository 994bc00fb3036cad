// The dataset evolution loop.
#include "training/evolution.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "training/epoch_loop.hpp"
#include "training/first_equal.hpp"
#include "training/generation.hpp"
#include "training/losses.hpp"
#include "training/progress.hpp"
#include "training/run_state.hpp"
#include "variation/output.hpp"
#include "variation/random.hpp"
#include "variation/selection.hpp"

namespace morvane {

namespace {

using ScoreTable = std::vector<std::vector<double>>;

// The population with its score rows of the latest batch, and the best
// member found so far.
struct Generation {
    std::vector<Network> population;
    // Networks whose storage the next step's children take.
    std::vector<Network> spare;
    ScoreTable fitness;
    // The last step's candidates' rows, whose storage the next step's take.
    ScoreTable scores;
    Network best;
    int bestIndex = -1;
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

// For each member, the first member with the same genes (itself when there
// is none before it).  Selection copies its winners, so a settled
// population holds many identical members; only members whose gene hashes
// agree are compared.
std::vector<std::size_t> firstWithSameGenes(const std::vector<Network>& members) {
    return firstEqualItems(
        members.size(), [&](std::size_t i) { return members[i].geneHash(); },
        [&](std::size_t earlier, std::size_t i) { return members[earlier].sameGenes(members[i]); });
}

// Scoring is deterministic: a network with the same genes as one scored on
// the batch takes its row and ends in its state instead of running the
// batch again.
void takeTwinsScore(const Network& twin, const std::vector<double>& twinRow, Network& network,
                    std::vector<double>& row) {
    row = twinRow;
    network.sums = twin.sums;
    network.values = twin.values;
}

// Every member's score row on the batch, each member left in the state of
// its pass; of identical members only the first runs the batch.
ScoreTable scoreMembers(std::vector<Network>& members, const DataView& x, const DataView& y,
                        const std::vector<int>& ids, const EvolutionRun& run) {
    const std::vector<std::size_t> first = firstWithSameGenes(members);
    std::vector<std::size_t> scored;
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (first[i] == i) scored.push_back(i);
    }
    ScoreTable rows(members.size());
    run.forEach(scored.size(), [&](std::size_t k) {
        const ScratchLease lease;
        rows[scored[k]] = evaluateKeepingState(members[scored[k]], x, y, ids, lease.scratch());
    });
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (first[i] != i) takeTwinsScore(members[first[i]], rows[first[i]], members[i], rows[i]);
    }
    return rows;
}

// A child that a copy of a parent or a mutation that changed nothing left
// identical to one of its parents takes that parent's row and state.  The
// parents' rows and states must be those of the current batch.
bool takeParentsScore(Network& child, const ChildOrigin& origin, const ScoreTable& parentRows,
                      std::vector<double>& row) {
    for (std::size_t k = 0; k < 2; ++k) {
        const Network& parent = *origin.parents[k];
        if (!child.sameGenes(parent)) continue;
        takeTwinsScore(parent, parentRows[origin.places[k]], child, row);
        return true;
    }
    return false;
}

void runBatch(Generation& generation, const BatchCopy& batch, const EvolutionSettings& settings, bool parentsScored,
              EvolutionRun& run) {
    const DataView& x = batch.x.view();
    const DataView& y = batch.y.view();
    // The population is replaced by the selection: its members move into
    // the candidates, and the winners out of them, instead of being copied.
    // Children are scored by the task that made them, after the parents:
    // one that matches a parent takes its row.  With `parentsScored` the
    // parents keep the rows they were selected with, since the batch is the
    // one they were scored on.  Recombination still weighs the parents by
    // those rows.
    const std::vector<double> fitness = lossesOf(generation.fitness);
    ScoreTable parentRows;
    if (!parentsScored) parentRows = scoreMembers(generation.population, x, y, settings.ids, run);
    const ScoreTable& rowsOnBatch = parentsScored ? generation.fitness : parentRows;
    // Rows keep their storage from step to step; each starts empty, as a
    // new one would.
    ScoreTable& scores = generation.scores;
    scores.resize(2 * generation.population.size());
    for (std::vector<double>& row : scores) row.clear();
    auto scoreChild = [&](std::size_t i, Network& child, const ChildOrigin& origin) {
        if (takeParentsScore(child, origin, rowsOnBatch, scores[2 * i + 1])) return;
        const ScratchLease lease;
        evaluateKeepingState(child, x, y, settings.ids, lease.scratch(), scores[2 * i + 1]);
    };
    std::vector<Network> candidates =
        makeCandidates(std::move(generation.population), fitness, run, scoreChild, &generation.spare);
    const FreedAsideOnUnwind candidatesAside(candidates);
    for (std::size_t i = 0; i < rowsOnBatch.size(); ++i) scores[2 * i] = rowsOnBatch[i];
    // The parents' rows are no longer read (rowsOnBatch may be them): the
    // winners' rows are copied into their storage.
    Selection selected = tournamentSelect(std::move(candidates), scores, settings.populationSize,
                                          [&run](std::size_t count, const std::function<void(std::size_t)>& task) {
                                              run.forEach(count, task);
                                          },
                                          std::move(generation.fitness));
    keepAsSpare(candidates, generation.spare, candidates.size());
    generation.fitness = std::move(selected.first);
    generation.population = std::move(selected.second);
    chooseBest(generation);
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
        RunState state = loopState(identity_, run_, order_, history_);
        state.parentsScored = parentsScored_;
        state.bestIndex = generation_.bestIndex;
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

        EpochBatches batches(data, settings.batchSize);
        // With one batch the data never change, so the survivors' rows stay
        // valid once every member has been scored.
        bool parentsScored = false;
        if (hooks.resumeFrom) {
            resumeGeneration(*hooks.resumeFrom, generation, batches.order(), parentsScored, history, run);
        }
        const DatasetRunSnapshot snapshot(generation, run, batches.order(), parentsScored, history, hooks.identity);

        for (int epoch = static_cast<int>(history.size()); epoch < settings.epochs; ++epoch) {
            if (!callEpochBegin(hooks, epoch, run)) break;
            EpochTally tally(settings, epoch, batches.count());
            if (batches.count() > 1 && settings.shuffle) shuffleOrder(batches.order());
            for (int batch = 0; batch < batches.count(); ++batch) {
                run.checkPoll();
                runBatch(generation, batches.laidOut(batch), settings, parentsScored, run);
                parentsScored = batches.count() == 1;
                tally.addBatch(batch, generation.best.size,
                               generation.fitness[static_cast<std::size_t>(generation.bestIndex)]);
            }
            std::vector<double> validation;
            if (data.hasValidation) validation = evaluate(generation.best, data.xVal, data.yVal, settings.ids);
            history.push_back(tally.finish(generation.best.size, data.hasValidation, std::move(validation)));
            if (!callEpochEnd(hooks, epoch, history.back(), generation.best, snapshot, run)) break;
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

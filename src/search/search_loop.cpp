// The dataset loop of Beta.
#include "search/search_loop.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "training/epoch_loop.hpp"
#include "training/kernels.hpp"
#include "training/losses.hpp"
#include "training/run_state.hpp"
#include "training/thread_pool.hpp"

namespace morvane {

namespace {

// About settings.populationSize new candidates on one batch, in whole
// generations; `candidates` keeps the last generation's.
void searchBatch(SearchState& search, const BatchCopy& batch, bool rescore, const EvolutionSettings& settings,
                 EvolutionRun& run, std::vector<Network>& candidates) {
    const DataView& x = batch.x.view();
    const DataView& y = batch.y.view();
    if (rescore && !search.bestRow.empty()) {
        const ScratchLease lease;
        rescoreBest(search, evaluate(search.best, x, y, settings.ids, lease.scratch()));
    }
    std::int64_t scored = 0;
    while (scored < settings.populationSize) {
        run.checkPoll();
        askSearch(search, candidates);
        const std::vector<std::vector<double>> rows =
            scoreCandidates(candidates, search.layout, x, y, settings.ids, run);
        tellSearch(search, candidates, rows);
        scored += static_cast<std::int64_t>(candidates.size());
        run.nextStep();
    }
}

// The loop's variables at the end of an epoch, seen as a snapshot of the
// run: the search itself goes into the optimizer's slot, its best network
// also stands as the run's best.  The population shown to callbacks is the
// last generation's candidates; the search needs no population to carry
// on, so the state holds none.
class SearchRunSnapshot : public RunSnapshot {
public:
    SearchRunSnapshot(const SearchState& search, const std::vector<Network>& candidates, const EvolutionRun& run,
                      const std::vector<std::int64_t>& order, const std::vector<EpochRecord>& history,
                      const RunIdentity& identity)
        : search_(search), candidates_(candidates), run_(run), order_(order), history_(history),
          identity_(identity) {}

    const std::vector<Network>& population() const override { return candidates_; }

    std::string encoded() const override {
        RunState state = loopState(identity_, run_, order_, history_);
        state.best = search_.best;
        state.optimizerState = encodeSearch(search_);
        return encodeRunState(state);
    }

private:
    const SearchState& search_;
    const std::vector<Network>& candidates_;
    const EvolutionRun& run_;
    const std::vector<std::int64_t>& order_;
    const std::vector<EpochRecord>& history_;
    const RunIdentity& identity_;
};

SearchState resumeSearch(const RunState& state, std::vector<std::int64_t>& order, std::vector<EpochRecord>& history,
                         EvolutionRun& run) {
    if (!state.order.empty()) order = state.order;
    history = state.history;
    run.resume(state.runKey, state.step, state.runStream);
    return decodeSearch(state.optimizerState);
}

// A double as Python prints it: the shortest text that reads back the same,
// with ".0" on whole numbers.
std::string pythonFloat(double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    std::string result(text, end);
    if (result.find_first_of(".en") == std::string::npos) result += ".0";
    return result;
}

// The options as the optimizer's repr shows them: the weight decay only
// when there is one, the biases only when they are held.
std::string betaText(const BetaOptions& options) {
    return "Beta(step_size=" + (automaticStep(options) ? "None" : pythonFloat(options.stepSize)) +
           ", population=" + (options.population > 0 ? std::to_string(options.population) : "None") +
           ", structure=" + (options.structure ? "True" : "False") +
           (options.weightDecay != 0.0 ? ", weight_decay=" + pythonFloat(options.weightDecay) : std::string()) +
           (options.biases ? "" : ", biases=False") + ")";
}

// Most candidates one task scores side by side, and the most working memory
// their scratches may take together: each thread keeps its scratches for
// the next pass, so large layouts are scored one at a time.
constexpr std::size_t SIDE_BY_SIDE = 4;
constexpr std::size_t SIDE_BY_SIDE_BYTES = std::size_t{4} << 20;

// Candidates a task scores side by side: up to SIDE_BY_SIDE, whose running
// totals then add up together, but few enough that every thread gets two
// tasks.
std::size_t sideBySide(std::size_t candidates, const Network& layout) {
    const auto threads = static_cast<std::size_t>(std::max(1, threadCount()));
    const std::size_t fit = SIDE_BY_SIDE_BYTES / std::max<std::size_t>(blockBytes(layout.size), 1);
    return std::clamp<std::size_t>(std::min(candidates / (2 * threads), fit), 1, SIDE_BY_SIDE);
}

// Scores candidates first .. end - 1 into their rows, leaving each in the
// state of its last pass: those of the program's layout side by side, each
// with the program and its own weights in a scratch of its own; any other
// compiled on its own.
void scoreGroup(const LayoutProgram& program, const Network& layout, std::vector<Network>& candidates,
                std::size_t first, std::size_t end, const DataView& x, const DataView& y, const std::vector<int>& ids,
                std::vector<std::vector<double>>& rows) {
    // Leases end in the reverse order of their start, as they must.
    std::optional<ScratchLease> leases[SIDE_BY_SIDE];
    CompiledNetwork networks[SIDE_BY_SIDE];
    PassState states[SIDE_BY_SIDE];
    std::vector<double> scored[SIDE_BY_SIDE];
    std::size_t members[SIDE_BY_SIDE];
    std::size_t count = 0;
    for (std::size_t i = first; i < end; ++i) {
        Network& candidate = candidates[i];
        if (!program.fits(candidate)) {
            const ScratchLease lease;
            rows[i] = evaluateKeepingState(candidate, x, y, ids, lease.scratch());
            continue;
        }
        KernelScratch& scratch = leases[count].emplace().scratch();
        if (x.series > 0 && x.samples > 0) program.loadWeights(candidate, scratch.program);
        states[count] = PassState{candidate.sums.data(), candidate.values.data()};
        networks[count] = CompiledNetwork{candidate.biases.data(), &scratch, &states[count]};
        members[count++] = i;
    }
    evaluateSideBySide(layout, networks, count, x, y, ids, scored);
    for (std::size_t k = 0; k < count; ++k) {
        Network& candidate = candidates[members[k]];
        rows[members[k]] = std::move(scored[k]);
        // As evaluateKeepingState leaves a network whose series had no sample.
        if (!states[k].written && candidate.recurrent && x.series > 0) candidate.clear();
    }
}

}  // namespace

LayoutProgram::LayoutProgram(const Network& layout) : layout_(layout) {
    // Compiled with every weight replaced by its connection's index, the
    // program's weights say where each of its entries comes from.
    Network numbered = layout;
    for (std::size_t e = 0; e < numbered.edges.size(); ++e) numbered.edges[e].weight = static_cast<double>(e);
    compile(numbered, program_);
    edgeOf_.reserve(program_.weights.size());
    for (double index : program_.weights) edgeOf_.push_back(static_cast<std::size_t>(index));
}

bool LayoutProgram::fits(const Network& network) const {
    if (network.size != layout_.size || network.inputs != layout_.inputs || network.recurrent != layout_.recurrent ||
        network.edges.size() != layout_.edges.size() || network.activations != layout_.activations) {
        return false;
    }
    for (std::size_t e = 0; e < network.edges.size(); ++e) {
        if (network.edges[e].from != layout_.edges[e].from || network.edges[e].to != layout_.edges[e].to) return false;
    }
    return true;
}

void LayoutProgram::loadWeights(const Network& network, Program& program) const {
    program.firstSource = program_.firstSource;
    program.sources = program_.sources;
    program.weights.resize(edgeOf_.size());
    for (std::size_t k = 0; k < edgeOf_.size(); ++k) program.weights[k] = network.edges[edgeOf_[k]].weight;
}

std::vector<std::vector<double>> scoreCandidates(std::vector<Network>& candidates, const Network& layout,
                                                 const DataView& x, const DataView& y, const std::vector<int>& ids,
                                                 const EvolutionRun& run) {
    std::vector<std::vector<double>> rows(candidates.size());
    const LayoutProgram program(layout);
    const std::size_t group = sideBySide(candidates.size(), layout);
    run.forEach((candidates.size() + group - 1) / group, [&](std::size_t task) {
        const std::size_t first = task * group;
        const std::size_t end = std::min(candidates.size(), first + group);
        scoreGroup(program, layout, candidates, first, end, x, y, ids, rows);
    });
    return rows;
}

RandomStream searchStream(const EvolutionRun& run) {
    return derivedStream(run.key(), 0, 0, StreamPurpose::Search);
}

SearchState savedSearch(const RunState& state, const BetaOptions& options) {
    if (state.optimizerState.empty()) throw RunStateError("it holds no state of the optimizer Beta");
    SearchState search;
    try {
        search = decodeSearch(state.optimizerState);
    } catch (const std::invalid_argument&) {
        throw RunStateError("the backup is damaged (its search does not add up)");
    }
    const BetaOptions& saved = search.options;
    // A step chosen by the network's kind and the same step given outright
    // search alike.
    if (firstStep(saved, state.best) != firstStep(options, state.best) || saved.population != options.population ||
        saved.structure != options.structure || saved.weightDecay != options.weightDecay ||
        saved.biases != options.biases) {
        throw RunStateError("it was written by a run with optimizer " + betaText(saved) + ", and this call has " +
                            betaText(options));
    }
    const Network& best = state.best;
    for (const Network* network : {&search.best, &search.layout}) {
        if (network->inputs != best.inputs || network->outputs != best.outputs ||
            network->recurrent != best.recurrent) {
            throw RunStateError("its networks do not fit this model's inputs, outputs or kind");
        }
    }
    return search;
}

std::optional<Network> searchOnDataset(const Network& start, const TrainingData& data,
                                       const EvolutionSettings& settings, const BetaOptions& options,
                                       const EvolutionHooks& hooks, std::vector<EpochRecord>& history) {
    history.clear();
    try {
        EvolutionRun run(hooks.keepGoing, settings.runKey);
        const InterruptionWatch watching = run.watch();
        EpochBatches batches(data, settings.batchSize);
        SearchState search = hooks.resumeFrom ? resumeSearch(*hooks.resumeFrom, batches.order(), history, run)
                                              : initSearch(start, options, searchStream(run));
        std::vector<Network> candidates;
        const SearchRunSnapshot snapshot(search, candidates, run, batches.order(), history, hooks.identity);

        for (int epoch = static_cast<int>(history.size()); epoch < settings.epochs; ++epoch) {
            if (!callEpochBegin(hooks, epoch, run)) break;
            EpochTally tally(settings, epoch, batches.count());
            if (batches.count() > 1 && settings.shuffle) shuffleWith(search.stream, batches.order());
            for (int batch = 0; batch < batches.count(); ++batch) {
                run.checkPoll();
                searchBatch(search, batches.laidOut(batch), batches.count() > 1, settings, run, candidates);
                tally.addBatch(batch, search.best.size, search.bestRow);
            }
            std::vector<double> validation;
            if (data.hasValidation) {
                const ScratchLease lease;
                validation = evaluate(search.best, data.xVal, data.yVal, settings.ids, lease.scratch());
            }
            history.push_back(tally.finish(search.best.size, data.hasValidation, std::move(validation)));
            if (!callEpochEnd(hooks, epoch, history.back(), search.best, snapshot, run)) break;
        }
        return std::move(search.best);
    } catch (const Interrupted&) {
        return std::nullopt;
    }
}

}  // namespace morvane

// The search of the optimizer Beta: an evolution strategy tunes the weights
// and biases (or the weights alone, with BetaOptions::biases false) of one
// network layout at a time (strategy.hpp), and an outer loop changes the
// layout when the strategy stalls.
//
// - Every candidate is new: a sample of the strategy around its mean, never
//   a copy, and no network is scored twice (except the best one when the
//   data change under it, see rescoreBest).
// - The first generation's samples are independent draws around the
//   starting network's weights and biases, with an absolute step size, so
//   weights cross zero freely.
// - When a layout stalls (no progress for a while, or its step size has
//   shrunk to nothing), the search continues from the base network (the
//   best of the current line of search) with one structural mutation (add
//   or remove a node or a connection) and tunes the new layout, starting at
//   twice the step at which the base was found, so that a near-solution is
//   refined rather than scattered; a layout replaces the base only by
//   scoring better, so the network grows only as far as it helps.  Every
//   few layouts that fail, the layout just tried is tuned again from fresh
//   weights with twice the samples per generation (a restart with a larger
//   population), which begins a new line of search.
//
// The search is a value: SearchState holds everything (strategy, layout,
// best network, counters and random streams), and encodeSearch /
// decodeSearch turn it into bytes and back, so that a run saved after any
// generation resumes bit for bit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "genome/network.hpp"
#include "genome/random_stream.hpp"
#include "search/strategy.hpp"

namespace morvane {

// The step size that stands for "chosen by the network's kind".
constexpr double AUTOMATIC_STEP = 0.0;

struct BetaOptions {
    // The strategy's first step size for the first layout and for every
    // restart: the spread of the first samples around the weights they
    // start from.  A changed layout starts at twice the step at which its
    // base network was found, at most this.  AUTOMATIC_STEP chooses by the
    // network's kind (firstStep).
    double stepSize = AUTOMATIC_STEP;
    // Samples per generation; 0 gives CMA-ES's default for the layout's
    // number of parameters.
    int population = 0;
    // Whether the layout may change; false tunes the starting layout only
    // (with restarts).
    bool structure = true;
    // Shrinkage: candidates are ranked, and the best network chosen, by
    // their loss plus this times the sum of their squared connection
    // weights (biases are not shrunk).  Score rows keep the plain loss.
    double weightDecay = 0.0;
    // Whether the biases of hidden and output nodes are tuned.  Without
    // them every bias is held at 0.0 from the start, so that a network of
    // odd activations (tanh, linear, an output sigmoid read around 0.5)
    // answers a mirrored input with the mirrored output: a task whose
    // physics is symmetric, such as pole balancing, is then searched only
    // among controllers that treat both sides alike, none of which has a
    // bias pushing the system off its centre.
    bool biases = true;
};

// A recurrent network feeds its state back at every step, so a change of a
// weight compounds over a sequence and the same spread of weights scatters
// its behaviour much further: its search starts at half the step of a
// feed-forward one.
constexpr double FEED_FORWARD_FIRST_STEP = 1.0;
constexpr double RECURRENT_FIRST_STEP = 0.5;

// Whether the options leave the step size to the network's kind.
inline bool automaticStep(const BetaOptions& options) { return options.stepSize == AUTOMATIC_STEP; }

// The step size the options give a search of `network`'s kind.
inline double firstStep(const BetaOptions& options, const Network& network) {
    if (!automaticStep(options)) return options.stepSize;
    return network.recurrent ? RECURRENT_FIRST_STEP : FEED_FORWARD_FIRST_STEP;
}

struct SearchState {
    BetaOptions options;
    // The layout being tuned; its weights are those it started from.
    Network layout;
    StrategyState strategy;
    // The best network scored so far and its score row (empty before the
    // first generation is told).
    Network best;
    std::vector<double> bestRow;
    // The network new layouts are changed from, and its score row: the best
    // of the current line of search.  A restart begins a new line, so that
    // its layouts grow from what the restart finds rather than from a best
    // network it may never catch up with.
    Network base;
    std::vector<double> baseRow;
    // The strategy's largest step when it sampled the base network.
    double baseStep = 0.0;
    // The best loss of the current layout and the loss the best network had
    // when the layout started.
    double layoutBest = 0.0;
    double bestAtLayoutStart = 0.0;
    std::uint64_t sinceProgress = 0;
    // The population multiplier of restarts on the same layout.
    int populationFactor = 1;
    // Layouts in a row that did not beat the best network.
    int failedLayouts = 0;
    std::uint64_t layoutsTried = 0;
    std::uint64_t evaluations = 0;
    // Draws of the outer loop (structural mutations, new weights).
    RandomStream stream;
    // The samples of the last ask, not yet told (rows of parameters).
    std::vector<double> pending;
};

// The parameters of a network: the bias of every non-input node (unless
// `biases` is false), then the weight of every connection in the network's
// order.
std::vector<double> parametersOf(const Network& network, bool biases = true);
// Writes `parameters` (as parametersOf orders them) into `network`.
void setParameters(Network& network, const double* parameters, bool biases = true);

// A search from `start` (a network that passes the connectivity check),
// drawing from `stream`.
SearchState initSearch(const Network& start, const BetaOptions& options, RandomStream stream);

// The next generation's candidates: networks of the current layout, each
// with its own sampled parameters.
std::vector<Network> askSearch(SearchState& state);
// The same into `candidates`, reusing the storage of the networks it holds
// (the last generation's): a generation then allocates nothing.
void askSearch(SearchState& state, std::vector<Network>& candidates);

// Takes the score rows of the candidates of the last ask (entry 0, the
// loss, plus the weight decay's penalty, ranks them; lower is better),
// keeps the best network, and moves to another layout when this one has
// stalled.
void tellSearch(SearchState& state, const std::vector<Network>& candidates,
                const std::vector<std::vector<double>>& rows);

// What the search minimises for `network` with score row `row`: the loss
// plus the weight decay's penalty; infinite for a missing or NaN loss.
double rankedLoss(const SearchState& state, const Network& network, const std::vector<double>& row);

// The best network's score row on new data (the next batch), so that it
// competes with the candidates scored there.
void rescoreBest(SearchState& state, const std::vector<double>& row);

// The whole state as bytes, and back; decodeSearch throws
// std::invalid_argument on bytes that do not hold a search.
std::string encodeSearch(const SearchState& state);
SearchState decodeSearch(const std::string& bytes);

}  // namespace morvane

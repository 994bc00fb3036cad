// The outer loop of Beta: tuning one layout with the strategy, and moving on
// to a mutated layout or a larger restart when it stalls.
#include "search/beta_search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "genome/activation.hpp"
#include "search/bytes.hpp"
#include "variation/mutation.hpp"

namespace morvane {

namespace {

// Version 2 added the weight decay and the base network that layouts grow
// from; version 1 bytes read as no decay, with the best network as the base
// and new layouts at the full step size, as that version searched.  Version
// 3 added the choice of tuning biases; older bytes read as tuning them.
constexpr std::uint64_t SEARCH_FORMAT = 3;
// Structural mutations tried before a layout change gives up and restarts
// the best layout instead.
constexpr int STRUCTURE_ATTEMPTS = 20;
// Every this many failed layouts in a row, the best layout is tuned again
// with a doubled population.
constexpr int RESTART_EVERY = 4;
// A layout has stalled when its best loss has not improved by this
// fraction for a while, or when its steps have shrunk below this size.
constexpr double PROGRESS_TOLERANCE = 1e-3;
constexpr double SMALLEST_STEP = 1e-10;
constexpr double LARGEST_STEP = 1e6;
// The activation of grown nodes: tanh, smooth and centred on zero.
constexpr int NEW_NODE_ACTIVATION = 1;
// A changed layout starts its strategy at this multiple of the step at
// which its base network was found (at most the option's step size): a
// network that already nearly solves the task is refined there, where a
// full step would scatter the samples far from it and lose it.  The step
// is at least a tenth of the option's: below that a new layout would only
// go on converging where the old one stopped, and a node grown there would
// win by rounding noise.
constexpr double INHERITED_STEP = 2.0;
constexpr double SMALLEST_INHERITED_STEP = 0.1;
// Restarts stop doubling the population here.
constexpr int LARGEST_POPULATION_FACTOR = 64;

double lossOf(const std::vector<double>& row) {
    return row.empty() || std::isnan(row[0]) ? std::numeric_limits<double>::infinity() : row[0];
}

double squaredWeights(const Network& network) {
    double sum = 0.0;
    for (const Edge& edge : network.edges) sum += edge.weight * edge.weight;
    return sum;
}

double bestLoss(const SearchState& state) { return rankedLoss(state, state.best, state.bestRow); }
double baseLoss(const SearchState& state) { return rankedLoss(state, state.base, state.baseRow); }

// Generations without progress after which a layout counts as stalled:
// enough for the strategy to adapt its steps to the layout's size.
std::uint64_t patience(const StrategyState& strategy) {
    return 10 + static_cast<std::uint64_t>(std::ceil(10.0 * strategy.dimension / strategy.lambda));
}

bool stalled(const SearchState& state) {
    const double step = state.strategy.sigma * largestScale(state.strategy);
    return state.sinceProgress >= patience(state.strategy) || step < SMALLEST_STEP || step > LARGEST_STEP ||
           !std::isfinite(step);
}

void startLayout(SearchState& state, Network layout, double stepSize) {
    const std::vector<double> mean = parametersOf(layout, state.options.biases);
    const int n = static_cast<int>(mean.size());
    const int base = state.options.population > 0 ? state.options.population : defaultLambda(n);
    const RandomStream strategyStream(state.stream());
    state.strategy = initStrategy(mean, stepSize, base * state.populationFactor, strategyStream,
                                  n > FULL_COVARIANCE_LIMIT);
    state.layout = std::move(layout);
    state.layoutBest = std::numeric_limits<double>::infinity();
    state.bestAtLayoutStart = baseLoss(state);
    state.sinceProgress = 0;
    ++state.layoutsTried;
}

bool sameStructure(const Network& a, const Network& b) {
    if (a.size != b.size || a.edges.size() != b.edges.size() || a.activations != b.activations) return false;
    for (std::size_t i = 0; i < a.edges.size(); ++i) {
        if (a.edges[i].from != b.edges[i].from || a.edges[i].to != b.edges[i].to) return false;
    }
    return true;
}

// A new hidden node placed after every other hidden node, fed by every
// input and hidden node and feeding every output.  Its incoming weights are
// drawn, so that it computes something; its outgoing weights are 0.0, so
// that the network computes what it did before and its new layout starts
// from the best network's score.
void growNode(Network& network) {
    const int k = network.firstOutput();
    auto at = [k](int node) { return node >= k ? node + 1 : node; };
    const auto position = static_cast<std::ptrdiff_t>(k);
    network.biases.insert(network.biases.begin() + position, 0.0);
    network.sums.insert(network.sums.begin() + position, 0.0);
    network.values.insert(network.values.begin() + position, 0.0);
    network.activations.insert(network.activations.begin() + position, NEW_NODE_ACTIVATION);
    std::vector<Edge> edges;
    edges.reserve(network.edges.size() + static_cast<std::size_t>(k + network.outputs + 1));
    for (const Edge& edge : network.edges) edges.push_back(Edge{at(edge.from), at(edge.to), edge.weight});
    for (int from = 0; from < k; ++from) edges.push_back(Edge{from, k, network.drawWeight()});
    if (network.recurrent) edges.push_back(Edge{k, k, 0.0});
    ++network.size;
    for (int to = k + 1; to < network.size; ++to) edges.push_back(Edge{k, to, 0.0});
    network.assignEdges(std::move(edges));
}

// Another activation for one hidden or output node; an output node whose
// activation the model fixes keeps it.
void changeOneActivation(Network& network) {
    const int first = network.inputs;
    const int last = network.outputActivation >= 0 ? network.firstOutput() : network.size;
    if (last <= first) return;
    RandomStream& stream = currentStream();
    const auto node = static_cast<std::size_t>(first + static_cast<int>(stream.below(last - first)));
    const int other = static_cast<int>(stream.below(ACTIVATION_COUNT - 1));
    network.activations[node] = other >= network.activations[node] ? other + 1 : other;
}

// One structural change of `network`: most often a new node, else a new
// connection (weight 0.0, so that the function stays), another activation
// for one node, a removed connection or a removed node.
void mutateStructure(Network& network) {
    const double u = currentStream().uniform();
    if (u < 0.45) {
        growNode(network);
    } else if (u < 0.6) {
        changeOneActivation(network);
    } else if (u < 0.85) {
        const std::vector<Edge> before = network.edges;
        Mutation::addConnection(network);
        for (Edge& edge : network.edges) {
            if (!std::binary_search(before.begin(), before.end(), edge, [](const Edge& a, const Edge& b) {
                    return a.from != b.from ? a.from < b.from : a.to < b.to;
                })) {
                edge.weight = 0.0;
            }
        }
    } else if (u < 0.925) {
        Mutation::removeConnection(network);
    } else {
        Mutation::removeNode(network);
    }
}

// The best network with one structural change that keeps it connected; a
// change that would change nothing is drawn again.  Nothing when no attempt
// gave one.
bool mutatedLayout(SearchState& state, Network& result) {
    StreamScope scope(state.stream);
    for (int attempt = 0; attempt < STRUCTURE_ATTEMPTS; ++attempt) {
        Network candidate = state.base;
        candidate.engine = RandomStream(state.stream());
        mutateStructure(candidate);
        if (sameStructure(candidate, state.base) || !Mutation::checkConnectivity(candidate)) continue;
        result = std::move(candidate);
        return true;
    }
    return false;
}

void nextLayout(SearchState& state) {
    const bool improved = baseLoss(state) < state.bestAtLayoutStart;
    state.failedLayouts = improved ? 0 : state.failedLayouts + 1;
    const bool restart = !state.options.structure || (state.failedLayouts > 0 && state.failedLayouts % RESTART_EVERY == 0);
    Network layout;
    if (!restart && mutatedLayout(state, layout)) {
        const double largest = firstStep(state.options, state.layout);
        const double step = std::clamp(INHERITED_STEP * state.baseStep, SMALLEST_INHERITED_STEP * largest, largest);
        startLayout(state, std::move(layout), step);
        return;
    }
    // A restart tunes the layout just tried (a change of the base network's,
    // unless structure is fixed) from weights and biases all drawn afresh:
    // the base network's own are where the failed layouts started.  It
    // begins a new line of search: later layouts change the best network it
    // finds, even one that scores worse than the best so far, which stays
    // the search's result.
    if (state.populationFactor < LARGEST_POPULATION_FACTOR) state.populationFactor *= 2;
    Network fresh = state.options.structure ? state.layout : state.base;
    std::vector<double> parameters = parametersOf(fresh, state.options.biases);
    for (double& value : parameters) value = state.stream.normal();
    setParameters(fresh, parameters.data(), state.options.biases);
    state.baseRow.clear();
    const double step = firstStep(state.options, fresh);
    startLayout(state, std::move(fresh), step);
}

}  // namespace

double rankedLoss(const SearchState& state, const Network& network, const std::vector<double>& row) {
    const double loss = lossOf(row);
    // Without decay the loss stays exactly as scored.
    if (state.options.weightDecay == 0.0) return loss;
    return loss + state.options.weightDecay * squaredWeights(network);
}

std::vector<double> parametersOf(const Network& network, bool biases) {
    std::vector<double> parameters;
    parameters.reserve(static_cast<std::size_t>(network.size - network.inputs) + network.edges.size());
    for (int i = network.inputs; biases && i < network.size; ++i) parameters.push_back(network.biases[i]);
    for (const Edge& edge : network.edges) parameters.push_back(edge.weight);
    return parameters;
}

void setParameters(Network& network, const double* parameters, bool biases) {
    for (int i = network.inputs; biases && i < network.size; ++i) network.biases[i] = *parameters++;
    for (Edge& edge : network.edges) edge.weight = *parameters++;
}

SearchState initSearch(const Network& start, const BetaOptions& options, RandomStream stream) {
    SearchState state;
    state.options = options;
    state.stream = stream;
    Network first = start;
    if (!options.biases) std::fill(first.biases.begin() + first.inputs, first.biases.end(), 0.0);
    state.best = first;
    state.base = first;
    startLayout(state, std::move(first), firstStep(options, state.best));
    return state;
}

std::vector<Network> askSearch(SearchState& state) {
    std::vector<Network> candidates;
    askSearch(state, candidates);
    return candidates;
}

void askSearch(SearchState& state, std::vector<Network>& candidates) {
    state.pending = askStrategy(state.strategy);
    const auto n = static_cast<std::size_t>(state.strategy.dimension);
    // Copies of the layout, never new networks: a new network draws its
    // engine's seed from the calling thread's stream.
    candidates.resize(static_cast<std::size_t>(state.strategy.lambda), state.layout);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        candidates[i] = state.layout;
        setParameters(candidates[i], state.pending.data() + i * n, state.options.biases);
        candidates[i].clear();
    }
}

void tellSearch(SearchState& state, const std::vector<Network>& candidates,
                const std::vector<std::vector<double>>& rows) {
    std::vector<double> losses(rows.size());
    std::size_t generationBest = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        losses[i] = rankedLoss(state, candidates[i], rows[i]);
        if (losses[i] < losses[generationBest]) generationBest = i;
    }
    state.evaluations += rows.size();
    const double stepBeforeTell = state.strategy.sigma * largestScale(state.strategy);
    tellStrategy(state.strategy, losses);
    state.pending.clear();

    const double loss = losses[generationBest];
    if (loss < bestLoss(state) || state.bestRow.empty()) {
        state.best = candidates[generationBest];
        state.bestRow = rows[generationBest];
    }
    if (loss < baseLoss(state) || state.baseRow.empty()) {
        state.base = candidates[generationBest];
        state.baseRow = rows[generationBest];
        state.baseStep = stepBeforeTell;
    }
    const bool first = std::isinf(state.layoutBest);
    if (first ? loss < state.layoutBest : loss < state.layoutBest - PROGRESS_TOLERANCE * std::abs(state.layoutBest)) {
        state.layoutBest = loss;
        state.sinceProgress = 0;
    } else {
        ++state.sinceProgress;
    }
    if (stalled(state)) nextLayout(state);
}

namespace {

bool sameNetwork(const Network& a, const Network& b) {
    if (!sameStructure(a, b) || a.biases != b.biases) return false;
    for (std::size_t i = 0; i < a.edges.size(); ++i) {
        if (a.edges[i].weight != b.edges[i].weight) return false;
    }
    return true;
}

}  // namespace

void rescoreBest(SearchState& state, const std::vector<double>& row) {
    const bool baseIsBest = sameNetwork(state.base, state.best);
    state.bestRow = row;
    if (!baseIsBest) return;
    state.baseRow = row;
    // The comparisons of the current layout are on the new data from here.
    state.bestAtLayoutStart = std::min(state.bestAtLayoutStart, bestLoss(state));
}

// --- bytes -----------------------------------------------------------------

namespace {

void writeStream(ByteWriter& out, const RandomStream& stream) {
    for (std::uint64_t word : stream.s) out.u64(word);
}

RandomStream readStream(ByteReader& in) {
    RandomStream stream;
    for (std::uint64_t& word : stream.s) word = in.u64();
    return stream;
}

void writeNetwork(ByteWriter& out, const Network& network) {
    out.i64(network.size);
    out.i64(network.inputs);
    out.i64(network.outputs);
    out.u64(network.recurrent ? 1 : 0);
    out.i64(network.outputActivation);
    out.doubles(network.biases);
    out.doubles(network.sums);
    out.doubles(network.values);
    out.ints(network.activations);
    out.u64(network.edges.size());
    for (const Edge& edge : network.edges) {
        out.i64(edge.from);
        out.i64(edge.to);
        out.f64(edge.weight);
    }
    writeStream(out, network.engine);
}

Network readNetwork(ByteReader& in) {
    Network network;
    network.size = in.int32();
    network.inputs = in.int32();
    network.outputs = in.int32();
    network.recurrent = in.u64() != 0;
    network.outputActivation = in.int32();
    network.biases = in.doubles();
    network.sums = in.doubles();
    network.values = in.doubles();
    network.activations = in.ints();
    const std::uint64_t edges = in.u64();
    const auto n = static_cast<std::size_t>(network.size);
    const bool fits = network.size >= 0 && network.inputs >= 0 && network.outputs >= 0 &&
                      network.inputs + network.outputs <= network.size && network.biases.size() == n &&
                      network.sums.size() == n && network.values.size() == n && network.activations.size() == n &&
                      edges <= n * n;
    if (!fits) throw std::invalid_argument("saved state: a network's parts do not fit together");
    std::vector<Edge> list(edges);
    for (Edge& edge : list) {
        edge.from = in.int32();
        edge.to = in.int32();
        edge.weight = in.f64();
        if (edge.from < 0 || edge.to < 0 || edge.from >= network.size || edge.to >= network.size) {
            throw std::invalid_argument("saved state: a connection names a node that does not exist");
        }
    }
    network.assignEdges(std::move(list));
    network.engine = readStream(in);
    return network;
}

}  // namespace

std::string encodeSearch(const SearchState& state) {
    ByteWriter out;
    out.u64(SEARCH_FORMAT);
    out.f64(state.options.stepSize);
    out.i64(state.options.population);
    out.u64(state.options.structure ? 1 : 0);
    out.f64(state.options.weightDecay);
    out.u64(state.options.biases ? 1 : 0);
    writeNetwork(out, state.layout);
    out.text(encodeStrategy(state.strategy));
    writeNetwork(out, state.best);
    out.doubles(state.bestRow);
    writeNetwork(out, state.base);
    out.doubles(state.baseRow);
    out.f64(state.baseStep);
    out.f64(state.layoutBest);
    out.f64(state.bestAtLayoutStart);
    out.u64(state.sinceProgress);
    out.i64(state.populationFactor);
    out.i64(state.failedLayouts);
    out.u64(state.layoutsTried);
    out.u64(state.evaluations);
    writeStream(out, state.stream);
    out.doubles(state.pending);
    return out.bytes();
}

SearchState decodeSearch(const std::string& bytes) {
    ByteReader in(bytes);
    const std::uint64_t format = in.u64();
    if (format < 1 || format > SEARCH_FORMAT) {
        throw std::invalid_argument("saved state: not a search of this version");
    }
    SearchState state;
    state.options.stepSize = in.f64();
    if (!(state.options.stepSize >= 0.0) || !std::isfinite(state.options.stepSize)) {
        throw std::invalid_argument("saved state: the step size is not a finite number >= 0");
    }
    state.options.population = in.int32();
    state.options.structure = in.u64() != 0;
    state.options.weightDecay = format >= 2 ? in.f64() : 0.0;
    if (!(state.options.weightDecay >= 0.0) || !std::isfinite(state.options.weightDecay)) {
        throw std::invalid_argument("saved state: the weight decay is not a finite number >= 0");
    }
    state.options.biases = format >= 3 ? in.u64() != 0 : true;
    state.layout = readNetwork(in);
    state.strategy = decodeStrategy(in.text());
    state.best = readNetwork(in);
    state.bestRow = in.doubles();
    if (format >= 2) {
        state.base = readNetwork(in);
        state.baseRow = in.doubles();
        state.baseStep = in.f64();
    } else {
        state.base = state.best;
        state.baseRow = state.bestRow;
        state.baseStep = firstStep(state.options, state.best);
    }
    state.layoutBest = in.f64();
    state.bestAtLayoutStart = in.f64();
    state.sinceProgress = in.u64();
    state.populationFactor = in.int32();
    state.failedLayouts = in.int32();
    state.layoutsTried = in.u64();
    state.evaluations = in.u64();
    state.stream = readStream(in);
    state.pending = in.doubles();
    if (!in.atEnd() || parametersOf(state.layout, state.options.biases).size() !=
                           static_cast<std::size_t>(state.strategy.dimension)) {
        throw std::invalid_argument("saved state: the layout does not fit its strategy");
    }
    // A new layout's step and a restart's population derive from these.
    if (!(state.baseStep >= 0.0) || !std::isfinite(state.baseStep)) {
        throw std::invalid_argument("saved state: the base network's step is not a finite number >= 0");
    }
    if (state.populationFactor < 1 || state.populationFactor > LARGEST_POPULATION_FACTOR) {
        throw std::invalid_argument("saved state: the population factor is out of range");
    }
    return state;
}

}  // namespace morvane

// Population building and the offspring step shared by the evolution loops.
#include "training/generation.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "genome/memory_request.hpp"
#include "training/thread_pool.hpp"
#include "variation/crossover.hpp"
#include "variation/mutation.hpp"
#include "variation/report.hpp"

namespace morvane {

namespace {

// Mutates `net` on its own stream, keeping what it reports in `lines`.
void mutateOnStream(Network& net, RandomStream stream, std::string& lines) {
    StreamScope scope(stream);
    ReportCapture capture(lines);
    mutateOrRestore(net);
}

void printInOrder(const std::vector<std::string>& lines) {
    for (const std::string& text : lines) printReportText(text);
}

// Whether a recombination with `net` as the fitter parent keeps every one of
// its connections: it keeps only those its direction allows, and a model
// switched from recurrent to feed-forward still holds backward ones.
bool recombinationKeepsAll(const Network& net) {
    for (const Edge& edge : net.edges) {
        const int start = net.recurrent ? net.inputs : edge.from + 1;
        if (edge.from >= net.firstOutput() || edge.to < start || edge.to >= net.size) return false;
    }
    return true;
}

// A population too large for memory fails with words: how many networks of
// about what size were asked for.
[[noreturn]] void refusePopulation(const Network& source, int n) {
    const double each = static_cast<double>(sizeof(Network)) +
                        static_cast<double>(source.size) * (3 * sizeof(double) + sizeof(int)) +
                        static_cast<double>(source.edges.size()) * sizeof(Edge);
    throw MemoryRequestFailed("A population of " + std::to_string(n) + " (pop_size) needs " +
                              describeRequest(n, each, "networks") +
                              " (and twice as many candidates in each generation), more memory than could be "
                              "set aside. Choose a smaller pop_size.");
}

std::vector<Network> initialPopulationOf(const Network& source, int n, EvolutionRun& run) {
    const auto count = static_cast<std::size_t>(n);
    std::vector<Network> population(count);
    const FreedAsideOnUnwind populationAside(population);
    std::vector<std::string> lines(count);
    run.forEach(count, [&](std::size_t i) {
        RandomStream stream = derivedStream(run.key(), run.step(), i, StreamPurpose::InitialMember);
        StreamScope scope(stream);
        population[i] = Network::copy(source);
        // Member 0 stays as the source is.
        if (i > 0) {
            ReportCapture capture(lines[i]);
            mutateOrRestore(population[i]);
        }
    });
    printInOrder(lines);
    run.nextStep();
    return population;
}

}  // namespace

EvolutionRun::EvolutionRun(std::function<bool()> poll, std::optional<std::uint64_t> key)
    : key_(key ? *key : nextRunKey()),
      stream_(derivedStream(key_, 0, 0, StreamPurpose::Run)),
      scope_(stream_),
      poll_(std::move(poll)) {}

void EvolutionRun::forEach(std::size_t count, const std::function<void(std::size_t)>& task) const {
    if (!parallelFor(count, task, poll_)) throw Interrupted();
}

void EvolutionRun::checkPoll() const {
    if (!poll_) return;
    const bool goOn = askPoll(poll_);
    // The watch counts its interval from here too, so that it adds no poll
    // right after this one.
    lastPoll_ = std::chrono::steady_clock::now();
    if (!goOn) throw Interrupted();
}

void freeAside(std::vector<Network>& networks) noexcept {
    constexpr std::size_t FREED_IN_PLACE = 1024;
    if (networks.size() < FREED_IN_PLACE) {
        networks.clear();
        return;
    }
    try {
        std::thread([doomed = std::move(networks)] {}).detach();
    } catch (...) {
        // Without a thread the networks were freed here, which is still right.
    }
    networks.clear();
}

FreedAsideOnUnwind::~FreedAsideOnUnwind() {
    if (std::uncaught_exceptions() > exceptions_) freeAside(networks_);
}

void mutateOrRestore(Network& net) {
    const Mutation::Kind kind = Mutation::drawKind();
    if (!Mutation::isStructural(kind)) {
        Mutation::apply(net, kind);
        return;
    }
    // Each thread keeps the copy's storage from one mutation to the next;
    // a mutation reached again meanwhile (from code that a poll runs) uses
    // a copy of its own.
    thread_local Network kept;
    thread_local bool keptInUse = false;
    Network own;
    Network& before = keptInUse ? own : kept;
    struct Claim {
        bool& flag;
        bool claimed;
        ~Claim() { if (claimed) flag = false; }
    } claim{keptInUse, !keptInUse};
    keptInUse = true;
    before = net;
    try {
        Mutation::apply(net, kind);
    } catch (const std::invalid_argument&) {
        const RandomStream advanced = net.engine;
        std::swap(net, before);
        net.engine = advanced;
    }
}

std::vector<Network> initialPopulation(const Network& source, int n, EvolutionRun& run) {
    try {
        return initialPopulationOf(source, n, run);
    } catch (const MemoryRequestFailed&) {
        throw;
    } catch (const std::bad_alloc&) {
        refusePopulation(source, n);
    }
}


std::vector<Network> initialPopulation(const Network& source, int n) {
    EvolutionRun run;
    return initialPopulation(source, n, run);
}

std::vector<Network> makeCandidates(std::vector<Network> population, const std::vector<double>& fitness,
                                    EvolutionRun& run, const ChildHook& onChild, std::vector<Network>* spare) {
    const FreedAsideOnUnwind populationAside(population);
    const std::size_t n = population.size();
    const std::vector<std::size_t> places = Crossover::pairPlaces(n);

    // The spare networks move straight into place; only the rest are made
    // empty (a default network costs a zeroing of its whole object).
    std::vector<Network> children;
    children.reserve(2 * n);
    const FreedAsideOnUnwind childrenAside(children);
    if (spare != nullptr) {
        const std::size_t taken = std::min(spare->size(), 2 * n);
        for (std::size_t k = 0; k < taken; ++k) children.push_back(std::move((*spare)[spare->size() - 1 - k]));
        spare->resize(spare->size() - taken);
    }
    children.resize(2 * n);
    std::vector<std::string> lines(2 * n);
    // Whether each child passed the check before its mutation: a broken
    // child ends the step as crossover itself would, before any mutation.
    std::vector<char> connected(2 * n, 1);
    const StepStreams streams(run.key(), run.step());
    // Only the first n children become candidates.  A later child matters
    // only through what its mutation may print, and only a structural
    // mutation prints; its kind is the first draw of its own stream.
    auto mutationShows = [&](std::size_t c) {
        if (c < n) return true;
        RandomStream stream = streams(c, StreamPurpose::ChildMutation);
        StreamScope scope(stream);
        return Mutation::isStructural(Mutation::drawKind());
    };
    auto makePair = [&](std::size_t pair, const bool shows[2]) {
        const std::size_t a = places[2 * pair];
        const std::size_t b = places[2 * pair + 1];
        Network* made[2] = {&children[2 * pair], &children[2 * pair + 1]};
        {
            RandomStream stream = streams(pair, StreamPurpose::Pair);
            StreamScope scope(stream);
            Crossover::breedInto(*made[0], *made[1], population[a], population[b], fitness[a], fitness[b]);
        }
        for (std::size_t k = 0; k < 2; ++k) {
            const std::size_t c = 2 * pair + k;
            if (!Mutation::checkConnectivity(*made[k])) {
                connected[c] = 0;
                break;
            }
            if (!shows[k]) continue;
            mutateOnStream(*made[k], streams(c, StreamPurpose::ChildMutation), lines[c]);
            if (onChild && c < n) onChild(c, *made[k], ChildOrigin{{a, b}, {&population[a], &population[b]}});
        }
    };
    // Each task also checks one parent, so that the checks run in parallel
    // too.  Every child has a connected parent's structure when every parent
    // is connected and keeps all its connections when recombined: a pair
    // that shows nothing is then not made at all.  It is skipped on that
    // hope, and made afterwards when the parents prove otherwise, so that
    // its children are checked as before.
    std::vector<char> parentConnected(n, 1);
    std::vector<char> parentKeepsAll(n, 1);
    std::vector<char> skipped(n, 0);
    run.forEach(n, [&](std::size_t pair) {
        parentConnected[pair] = Mutation::checkConnectivity(population[pair]) ? 1 : 0;
        parentKeepsAll[pair] = recombinationKeepsAll(population[pair]) ? 1 : 0;
        const bool shows[2] = {mutationShows(2 * pair), mutationShows(2 * pair + 1)};
        if (!shows[0] && !shows[1]) {
            skipped[pair] = 1;
            return;
        }
        makePair(pair, shows);
    });
    const auto allSet = [](const std::vector<char>& flags) {
        return std::all_of(flags.begin(), flags.end(), [](char flag) { return flag != 0; });
    };
    const bool parentsConnected = allSet(parentConnected);
    if (!parentsConnected) printReport("One of networks already broken.");
    if (!parentsConnected || !allSet(parentKeepsAll)) {
        std::vector<std::size_t> quiet;
        for (std::size_t pair = 0; pair < n; ++pair) {
            if (skipped[pair]) quiet.push_back(pair);
        }
        const bool nothingShows[2] = {false, false};
        run.forEach(quiet.size(), [&](std::size_t k) { makePair(quiet[k], nothingShows); });
    }
    for (char ok : connected) {
        if (!ok) reportBrokenNetwork("Crossover broke network");
    }
    printInOrder(lines);
    run.nextStep();

    std::vector<Network> candidates;
    candidates.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        candidates.push_back(std::move(population[i]));
        candidates.push_back(std::move(children[i]));
    }
    if (spare != nullptr) {
        for (std::size_t c = n; c < children.size(); ++c) spare->push_back(std::move(children[c]));
    }
    return candidates;
}

void keepAsSpare(std::vector<Network>& losers, std::vector<Network>& spare, std::size_t limit) {
    for (Network& loser : losers) {
        if (spare.size() >= limit) break;
        if (loser.biases.capacity() > 0) spare.push_back(std::move(loser));
    }
}

std::vector<Network> makeCandidates(std::vector<Network> population, const std::vector<double>& fitness) {
    EvolutionRun run;
    return makeCandidates(std::move(population), fitness, run);
}

std::string startingNetworkFault(const Network& start) {
    const std::string cannot = "The model's network cannot evolve: ";
    if (start.inputs < 1) return cannot + "it has 0 inputs; evolving needs at least one input node.";
    if (start.outputs < 1) return cannot + "it has 0 outputs; evolving needs at least one output node.";
    const std::optional<Mutation::DanglingNode> dangling = Mutation::firstDanglingNode(start);
    if (!dangling) return {};
    const int node = dangling->node;
    const char* role = node < start.inputs ? "input" : node >= start.firstOutput() ? "output" : "hidden";
    const std::string named = "node " + std::to_string(node) + " (" + role + ")";
    if (dangling->lacksOutgoing) {
        return cannot + named + " has no connection to another hidden or output node, so nothing it computes " +
               "reaches the outputs.";
    }
    return cannot + named + " has no incoming connection from another node, so no input reaches it.";
}

int bestMemberIndex(const std::vector<std::vector<double>>& scores) {
    double best = std::numeric_limits<double>::max();
    int index = -1;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (best > scores[i][0]) {
            best = scores[i][0];
            index = static_cast<int>(i);
        }
    }
    return index;
}

}  // namespace morvane

// The mutation operators and the cascade that applies at most one of them.
#include "variation/mutation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "genome/activation.hpp"
#include "training/interruption.hpp"
#include "variation/random.hpp"
#include "variation/report.hpp"

namespace morvane {

namespace {

// First target of `from` that the structural operators consider: any
// non-input node in a recurrent network, only later nodes in a feed-forward
// one.
int firstTarget(const Network& net, int from) { return net.recurrent ? net.inputs : std::max(net.inputs, from + 1); }

// Picks uniformly one of `count` candidates, or none when there is none.
// Candidate counts of a network whose pairs fit in memory fit in an int.
long long pickCandidate(long long count) {
    if (count <= 0) return -1;
    return randomIndex(static_cast<int>(count));
}

// Per node, the connections to and from other nodes (self-connections do
// not count).
struct Degrees {
    std::vector<int> out;
    std::vector<int> in;
};

Degrees degreesOf(const Network& net) {
    Degrees degrees{std::vector<int>(static_cast<std::size_t>(net.size), 0),
                    std::vector<int>(static_cast<std::size_t>(net.size), 0)};
    for (const Edge& edge : net.edges) {
        if (edge.from == edge.to) continue;
        ++degrees.out[edge.from];
        ++degrees.in[edge.to];
    }
    return degrees;
}

// Missing pairs from `from` to targets firstTarget .. size-1, given the
// connections [first, last) of that source.
long long missingTargets(const Network& net, int from, std::size_t first, std::size_t last) {
    const int start = firstTarget(net, from);
    long long present = 0;
    for (std::size_t e = first; e < last; ++e) {
        if (net.edges[e].to >= start) ++present;
    }
    return static_cast<long long>(net.size - start) - present;
}

// The `index`-th missing target of `from` in ascending order.
int nthMissingTarget(const Network& net, int from, std::size_t first, std::size_t last, long long index) {
    int to = firstTarget(net, from);
    std::size_t e = first;
    while (e < last && net.edges[e].to < to) ++e;
    for (;;) {
        if (e < last && net.edges[e].to == to) {
            ++e;
        } else if (index-- == 0) {
            return to;
        }
        ++to;
    }
}

// Candidate of addNode: an existing connection from a non-output node to a
// target the operator considers.
bool splittable(const Network& net, const Edge& edge) {
    const int start = net.recurrent ? net.inputs : edge.from + 1;
    return edge.from < net.firstOutput() && edge.to >= start;
}

// Inserts `bridge` (sorted, unique) into the network's sorted list; a pair
// that exists already takes the bridge's weight.
void mergeBridge(Network& net, const std::vector<Edge>& bridge) {
    std::vector<Edge> merged;
    merged.reserve(net.edges.size() + bridge.size());
    std::size_t b = 0;
    for (const Edge& edge : net.edges) {
        while (b < bridge.size() && (bridge[b].from < edge.from ||
                                     (bridge[b].from == edge.from && bridge[b].to < edge.to))) {
            merged.push_back(bridge[b++]);
        }
        if (b < bridge.size() && bridge[b].from == edge.from && bridge[b].to == edge.to) {
            merged.push_back(bridge[b++]);
        } else {
            merged.push_back(edge);
        }
    }
    while (b < bridge.size()) merged.push_back(bridge[b++]);
    net.edges = std::move(merged);
}

}  // namespace

bool Mutation::checkConnectivity(const Network& net) { return !firstDanglingNode(net); }

namespace {

// firstDanglingNode for networks of at most 64 nodes, a bit per node.
std::optional<Mutation::DanglingNode> firstDanglingOfFew(const Network& net) {
    std::uint64_t hasOutgoing = 0;
    std::uint64_t hasIncoming = 0;
    for (const Edge& edge : net.edges) {
        const bool counts = edge.from != edge.to;
        hasOutgoing |= static_cast<std::uint64_t>(counts && edge.to >= net.inputs) << edge.from;
        hasIncoming |= static_cast<std::uint64_t>(counts) << edge.to;
    }
    // The nodes 0 .. count-1; none for a count of zero or less, which a
    // network with more roles than nodes gives.
    const auto below = [](int count) {
        if (count <= 0) return std::uint64_t{0};
        return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    };
    const std::uint64_t lacksOutgoing = below(net.firstOutput()) & ~hasOutgoing;
    const std::uint64_t lacksIncoming = below(net.size) & ~below(net.inputs) & ~hasIncoming;
    const std::uint64_t lacks = lacksOutgoing | lacksIncoming;
    if (lacks == 0) return std::nullopt;
    // A node that lacks both is reported for its outgoing side first.
    const int node = std::countr_zero(lacks);
    return Mutation::DanglingNode{node, ((lacksOutgoing >> node) & 1) != 0};
}

}  // namespace

std::optional<Mutation::DanglingNode> Mutation::firstDanglingNode(const Network& net) {
    if (net.size <= 0) return std::nullopt;
    // Every child of every generation is checked: a network of everyday size
    // keeps its flags in two words.
    if (net.size <= 64) return firstDanglingOfFew(net);
    // Flags of networks of a few hundred nodes live on the stack rather than
    // in two allocations.
    constexpr int STACK_NODES = 512;
    const auto n = static_cast<std::size_t>(net.size);
    char stackFlags[2 * STACK_NODES];
    std::vector<char> heapFlags;
    char* hasOutgoing = stackFlags;
    if (net.size > STACK_NODES) {
        heapFlags.resize(2 * n);
        hasOutgoing = heapFlags.data();
    }
    std::fill_n(hasOutgoing, 2 * n, 0);
    char* hasIncoming = hasOutgoing + n;
    InterruptionMeter meter;
    for (const Edge& edge : net.edges) {
        meter.add(1);
        if (edge.from == edge.to) continue;
        if (edge.to >= net.inputs) hasOutgoing[edge.from] = 1;
        hasIncoming[edge.to] = 1;
    }
    for (int i = 0; i < net.size; ++i) {
        if (i < net.firstOutput() && !hasOutgoing[i]) return DanglingNode{i, true};
        if (i >= net.inputs && !hasIncoming[i]) return DanglingNode{i, false};
    }
    return std::nullopt;
}

void Mutation::changeWeightsAndBiases(Network& net) {
    std::size_t e = 0;
    RandomStream& stream = currentStream();
    InterruptionMeter meter;
    for (int i = 0; i < net.size; ++i) {
        net.biases[i] = net.biases[i] + normalDraw(stream, RELATIVE_PERTURBATION * std::fabs(net.biases[i]));
        for (; e < net.edges.size() && net.edges[e].from == i; ++e) {
            meter.add(1);
            double& weight = net.edges[e].weight;
            weight = weight + normalDraw(stream, RELATIVE_PERTURBATION * std::fabs(weight));
        }
    }
}

void Mutation::changeActivation(Network& net) {
    // Fixed output activations are still drawn for, so that the option
    // changes no other draw of the random sequence.
    const int firstKept = net.outputActivation < 0 ? net.size : net.firstOutput();
    for (int i = net.inputs; i < net.size; ++i) {
        if (uniformDraw() <= ACTIVATION_REDRAW) {
            const int drawn = randomActivation();
            if (i < firstKept) net.activations[i] = drawn;
        }
    }
}

void Mutation::addConnection(Network& net) {
    // The candidates are the missing pairs, sources ascending and targets
    // ascending; the chosen one is found by counting, not by listing them.
    std::vector<long long> missing(static_cast<std::size_t>(std::max(net.firstOutput(), 0)));
    long long count = 0;
    std::size_t first = 0;
    for (int from = 0; from < net.firstOutput(); ++from) {
        std::size_t last = first;
        while (last < net.edges.size() && net.edges[last].from == from) ++last;
        missing[from] = missingTargets(net, from, first, last);
        count += missing[from];
        first = last;
    }
    long long index = pickCandidate(count);
    if (index < 0) return;
    int from = 0;
    while (index >= missing[from]) index -= missing[from++];
    const std::size_t begin = net.firstEdgeFrom(from);
    const std::size_t end = net.firstEdgeFrom(from + 1);
    net.connect(from, nthMissingTarget(net, from, begin, end, index));
}

void Mutation::removeConnection(Network& net) {
    const Degrees degrees = degreesOf(net);
    auto removable = [&](const Edge& edge) { return degrees.out[edge.from] >= 2 && degrees.in[edge.to] >= 2; };
    const long long count = std::count_if(net.edges.begin(), net.edges.end(), removable);
    long long index = pickCandidate(count);
    if (index < 0) return;
    for (std::size_t e = 0; e < net.edges.size(); ++e) {
        if (removable(net.edges[e]) && index-- == 0) {
            net.edges.erase(net.edges.begin() + static_cast<std::ptrdiff_t>(e));
            return;
        }
    }
}

void Mutation::addNode(Network& net) {
    auto candidate = [&](const Edge& edge) { return splittable(net, edge); };
    const long long count = std::count_if(net.edges.begin(), net.edges.end(), candidate);
    long long index = pickCandidate(count);
    if (index < 0) return;
    const auto chosen = std::find_if(net.edges.begin(), net.edges.end(),
                                     [&](const Edge& edge) { return candidate(edge) && index-- == 0; });
    const int from = chosen->from;
    const int to = chosen->to;
    // The activation is drawn before the bias.
    const int activation = randomActivation();
    const double bias = normalDraw(NEW_NODE_BIAS_SIGMA);
    net.split(from, to, bias, activation);
}

void Mutation::removeNode(Network& net) {
    const int hidden = net.size - net.inputs - net.outputs;
    if (hidden <= 0) return;
    const int removed = net.inputs + randomIndex(hidden);

    // Indices as they will be once the node is gone; sources ascending (the
    // list is ordered by source), targets ascending.
    std::vector<int> sources;
    std::vector<int> targets;
    for (const Edge& edge : net.edges) {
        if (edge.to == removed && edge.from != removed) sources.push_back(edge.from > removed ? edge.from - 1 : edge.from);
        if (edge.from == removed && edge.to != removed && edge.to >= net.inputs) {
            targets.push_back(edge.to > removed ? edge.to - 1 : edge.to);
        }
    }

    net.eraseNode(removed);

    // Every bridge draws its weight in source-then-target order, which is
    // also the list's order.
    std::vector<Edge> bridge;
    bridge.reserve(sources.size() * targets.size());
    for (int source : sources) {
        for (int target : targets) bridge.push_back({source, target, net.drawWeight()});
    }
    mergeBridge(net, bridge);
}

Mutation::Kind Mutation::drawKind() {
    // Every step of the cascade draws its own value, from a stream looked
    // up once: a child may redraw its kind several times.
    RandomStream& stream = currentStream();
    if (uniformDraw(stream) < WEIGHTS_AND_BIASES_BRANCH) return Kind::WeightsAndBiases;
    if (uniformDraw(stream) < ACTIVATION_BRANCH) return Kind::Activation;
    if (uniformDraw(stream) <= ADD_NODE_BRANCH) return Kind::AddNode;
    if (uniformDraw(stream) <= REMOVE_NODE_BRANCH) return Kind::RemoveNode;
    if (uniformDraw(stream) <= REMOVE_CONNECTION_BRANCH) return Kind::RemoveConnection;
    if (uniformDraw(stream) <= ADD_CONNECTION_BRANCH) return Kind::AddConnection;
    return Kind::None;
}

bool Mutation::isStructural(Kind kind) {
    return kind == Kind::AddNode || kind == Kind::RemoveNode || kind == Kind::RemoveConnection ||
           kind == Kind::AddConnection;
}

void Mutation::apply(Network& net, Kind kind) {
    switch (kind) {
        case Kind::WeightsAndBiases:
            changeWeightsAndBiases(net);
            return;
        case Kind::Activation:
            changeActivation(net);
            return;
        case Kind::AddNode:
            addNode(net);
            if (!checkConnectivity(net)) reportBrokenNetwork("Add node mutation broke network.");
            return;
        case Kind::RemoveNode:
            removeNode(net);
            if (!checkConnectivity(net)) reportBrokenNetwork("Remove node mutation broke network.");
            return;
        case Kind::RemoveConnection:
            removeConnection(net);
            if (!checkConnectivity(net)) reportBrokenNetwork("Remove connection mutation broke network.");
            return;
        case Kind::AddConnection:
            addConnection(net);
            if (!checkConnectivity(net)) reportBrokenNetwork("Add connection mutation broke network.");
            return;
        case Kind::None:
            return;
    }
}

// The cascade draws nothing after the branch it takes, so drawing the kind
// first and then running its operator keeps every draw in its order.
void Mutation::mutate(Network& net) { apply(net, drawKind()); }

}  // namespace morvane

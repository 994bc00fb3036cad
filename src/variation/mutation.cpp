// The mutation operators and the cascade that applies at most one of them.
#include "variation/mutation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "genome/activation.hpp"
#include "variation/random.hpp"
#include "variation/report.hpp"

namespace morvane {

namespace {

using Candidate = std::pair<int, int>;

bool hasOutgoingToNonInput(const Network& net, int node) {
    for (int to = net.inputs; to < net.size; ++to) {
        if (to != node && net.connections[node][to]) return true;
    }
    return false;
}

bool hasIncoming(const Network& net, int node) {
    for (int from = 0; from < net.size; ++from) {
        if (from != node && net.connections[from][node]) return true;
    }
    return false;
}

int outgoingToOthers(const Network& net, int node) {
    int count = 0;
    for (int to = 0; to < net.size; ++to) {
        if (to != node && net.connections[node][to]) ++count;
    }
    return count;
}

int incomingFromOthers(const Network& net, int node) {
    int count = 0;
    for (int from = 0; from < net.size; ++from) {
        if (from != node && net.connections[from][node]) ++count;
    }
    return count;
}

// First target of `from` that the structural operators consider: any
// non-input node in a recurrent network, only later nodes in a feed-forward
// one.
int firstTarget(const Network& net, int from) { return net.recurrent ? net.inputs : std::max(net.inputs, from + 1); }

const Candidate& pick(const std::vector<Candidate>& candidates) {
    return candidates[static_cast<std::size_t>(randomIndex(static_cast<int>(candidates.size())))];
}

void removeNodeStorage(Network& net, int node) {
    net.biases.erase(net.biases.begin() + node);
    net.sums.erase(net.sums.begin() + node);
    net.values.erase(net.values.begin() + node);
    net.activations.erase(net.activations.begin() + node);
    for (auto& row : net.weights) row.erase(row.begin() + node);
    for (auto& row : net.connections) row.erase(row.begin() + node);
    net.weights.erase(net.weights.begin() + node);
    net.connections.erase(net.connections.begin() + node);
    net.size = net.size - 1;
}

}  // namespace

bool Mutation::checkConnectivity(const Network& net) {
    if (net.size <= 0) return true;
    for (int i = 0; i < net.size; ++i) {
        if (i < net.firstOutput() && !hasOutgoingToNonInput(net, i)) return false;
        if (i >= net.inputs && !hasIncoming(net, i)) return false;
    }
    return true;
}

void Mutation::changeWeightsAndBiases(Network& net) {
    for (int i = 0; i < net.size; ++i) {
        net.biases[i] = net.biases[i] + normalDraw(RELATIVE_PERTURBATION * std::fabs(net.biases[i]));
        for (int j = 0; j < net.size; ++j) {
            if (!net.connections[i][j]) continue;
            net.weights[i][j] = net.weights[i][j] + normalDraw(RELATIVE_PERTURBATION * std::fabs(net.weights[i][j]));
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
    std::vector<Candidate> candidates;
    for (int from = 0; from < net.firstOutput(); ++from) {
        for (int to = firstTarget(net, from); to < net.size; ++to) {
            if (!net.connections[from][to]) candidates.emplace_back(from, to);
        }
    }
    if (candidates.empty()) return;
    const Candidate chosen = pick(candidates);
    net.connect(chosen.first, chosen.second);
}

void Mutation::removeConnection(Network& net) {
    // Degrees are counted once per node rather than per candidate; removing
    // nothing in between, the counts are the same.
    std::vector<int> outDegree(static_cast<std::size_t>(net.size));
    std::vector<int> inDegree(static_cast<std::size_t>(net.size));
    for (int node = 0; node < net.size; ++node) {
        outDegree[node] = outgoingToOthers(net, node);
        inDegree[node] = incomingFromOthers(net, node);
    }
    std::vector<Candidate> candidates;
    for (int from = 0; from < net.size; ++from) {
        for (int to = 0; to < net.size; ++to) {
            if (net.connections[from][to] && outDegree[from] >= 2 && inDegree[to] >= 2) {
                candidates.emplace_back(from, to);
            }
        }
    }
    if (candidates.empty()) return;
    const Candidate chosen = pick(candidates);
    net.disconnect(chosen.first, chosen.second);
}

void Mutation::addNode(Network& net) {
    std::vector<Candidate> candidates;
    for (int from = 0; from < net.firstOutput(); ++from) {
        const int start = net.recurrent ? net.inputs : from + 1;
        for (int to = start; to < net.size; ++to) {
            if (net.connections[from][to]) candidates.emplace_back(from, to);
        }
    }
    if (candidates.empty()) return;
    const Candidate chosen = pick(candidates);
    // The activation is drawn before the bias.
    const int activation = randomActivation();
    const double bias = normalDraw(NEW_NODE_BIAS_SIGMA);
    net.split(chosen.first, chosen.second, bias, activation);
}

void Mutation::removeNode(Network& net) {
    const int hidden = net.size - net.inputs - net.outputs;
    if (hidden <= 0) return;
    const int removed = net.inputs + randomIndex(hidden);

    // Indices as they will be once the node is gone.
    std::vector<int> sources;
    for (int i = 0; i < net.size; ++i) {
        if (i != removed && net.connections[i][removed]) sources.push_back(i > removed ? i - 1 : i);
    }
    std::vector<int> targets;
    for (int t = net.inputs; t < net.size; ++t) {
        if (t != removed && net.connections[removed][t]) targets.push_back(t > removed ? t - 1 : t);
    }

    removeNodeStorage(net, removed);

    for (int source : sources) {
        for (int target : targets) net.connect(source, target);
    }
}

Mutation::Kind Mutation::drawKind() {
    // Every step of the cascade draws its own value.
    if (uniformDraw() < WEIGHTS_AND_BIASES_BRANCH) return Kind::WeightsAndBiases;
    if (uniformDraw() < ACTIVATION_BRANCH) return Kind::Activation;
    if (uniformDraw() <= ADD_NODE_BRANCH) return Kind::AddNode;
    if (uniformDraw() <= REMOVE_NODE_BRANCH) return Kind::RemoveNode;
    if (uniformDraw() <= REMOVE_CONNECTION_BRANCH) return Kind::RemoveConnection;
    if (uniformDraw() <= ADD_CONNECTION_BRANCH) return Kind::AddConnection;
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

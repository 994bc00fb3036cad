// The mutation operators: numerical perturbation, activation redraws and the
// four structural operators, and the cascade that picks at most one of them.
#pragma once

#include <optional>

#include "genome/network.hpp"

namespace morvane {

class Mutation {
public:
    // Probabilities of the cascade in mutate(): the first two are compared
    // with '<', the others with '<='.
    static constexpr double WEIGHTS_AND_BIASES_BRANCH = 0.3;
    static constexpr double ACTIVATION_BRANCH = 0.3;
    static constexpr double ADD_NODE_BRANCH = 0.1;
    static constexpr double REMOVE_NODE_BRANCH = 0.1;
    static constexpr double REMOVE_CONNECTION_BRANCH = 0.05;
    static constexpr double ADD_CONNECTION_BRANCH = 0.05;
    // Per-node chance that changeActivation redraws a node's activation.
    static constexpr double ACTIVATION_REDRAW = 0.05;
    // changeWeightsAndBiases perturbs each value with sigma = this * |value|.
    static constexpr double RELATIVE_PERTURBATION = 0.2;
    // Standard deviation of the bias of a node inserted by addNode.
    static constexpr double NEW_NODE_BIAS_SIGMA = 1.0;

    // True when every input and hidden node has an outgoing connection to a
    // non-input node and every hidden and output node an incoming one;
    // self-connections count for neither.
    static bool checkConnectivity(const Network& net);

    // The first node that fails checkConnectivity's test, and which of its
    // two connections it lacks; nothing when the network passes.
    struct DanglingNode {
        int node;
        bool lacksOutgoing;
    };
    static std::optional<DanglingNode> firstDanglingNode(const Network& net);

    static void changeWeightsAndBiases(Network& net);
    static void changeActivation(Network& net);
    static void addConnection(Network& net);
    static void removeConnection(Network& net);
    static void addNode(Network& net);
    static void removeNode(Network& net);

    // The operator a mutation applies, in the order of the cascade.
    enum class Kind {
        WeightsAndBiases,
        Activation,
        AddNode,
        RemoveNode,
        RemoveConnection,
        AddConnection,
        None,
    };

    // Applies at most one operator.  When a structural operator leaves the
    // network failing checkConnectivity, prints the operator's message to
    // standard output and throws std::invalid_argument with an empty
    // message; the network keeps the change.  The same as
    // apply(net, drawKind()).
    static void mutate(Network& net);

    // The cascade's draws alone: which operator a mutation applies.
    static Kind drawKind();

    // Runs the operator of `kind` on the network, with the connectivity
    // check and report that follow a structural operator.
    static void apply(Network& net, Kind kind);

    // Only the structural operators can fail the connectivity check.
    static bool isStructural(Kind kind);
};

}  // namespace morvane

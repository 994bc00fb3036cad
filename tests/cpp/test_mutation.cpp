// Tests of the mutation operators and of the cascade in Mutation::mutate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "genome/activation.hpp"
#include "network_fixtures.hpp"
#include "variation/mutation.hpp"
#include "variation/report.hpp"
#include "variation/random.hpp"

namespace morvane {
namespace {

using test_support::Edge;
using test_support::StdoutCapture;
using test_support::connectionCount;
using test_support::edgesOf;
using test_support::wiredNetwork;

// ---------------------------------------------------------------------------
// checkConnectivity

struct ConnectivityCase {
    const char* name;
    Network net;
    bool connected;
};

// A chain 0 -> 1 -> ... -> size - 1; without `broken` -> broken + 1.
Network chain(int size, int broken = -1) {
    Network net(1, 1, false);
    net.setSize(size);
    for (int i = 0; i + 1 < size; ++i) {
        if (i != broken) net.connect(i, i + 1, 1.0);
    }
    return net;
}

Network withSize(Network net, int size) {
    net.setSize(size);
    return net;
}

std::vector<ConnectivityCase> connectivityCases() {
    return {
        // Small and large networks keep their per-node flags in different
        // places; a break near the end must be seen in both.
        {"chain of 512 nodes", chain(512), true},
        {"chain of 512 nodes broken before the output", chain(512, 509), false},
        {"chain of 513 nodes", chain(513), true},
        {"chain of 2000 nodes broken before the output", chain(2000, 1997), false},
        {"empty network", Network(), true},
        {"no connections", Network(2, 1, false), false},
        {"inputs wired to the output", wiredNetwork(2, 1, 3, false, {{0, 2}, {1, 2}}), true},
        {"one input without outgoing", wiredNetwork(2, 1, 3, false, {{0, 2}}), false},
        {"hidden node without incoming", wiredNetwork(1, 1, 3, false, {{0, 2}, {1, 2}}), false},
        {"hidden node whose only outgoing is to itself", wiredNetwork(1, 1, 3, true, {{0, 1}, {1, 1}, {0, 2}}), false},
        {"hidden node whose only incoming is from itself", wiredNetwork(1, 1, 3, true, {{1, 1}, {1, 2}, {0, 2}}), false},
        {"recurrent loop through two hidden nodes", wiredNetwork(1, 1, 4, true, {{0, 1}, {1, 2}, {2, 1}, {0, 3}}), true},
        {"no non-input target exists", Network(2, 0, false), false},
        // Fewer nodes than inputs and outputs: no node has a role to fail.
        {"more roles than nodes", withSize(Network(3, 2, false), 1), true},
    };
}

TEST(CheckConnectivity, JudgesEachNodeLocally) {
    for (const ConnectivityCase& c : connectivityCases()) {
        EXPECT_EQ(Mutation::checkConnectivity(c.net), c.connected) << c.name;
    }
}

// The first dangling node as a plain scan over nodes finds it.
std::optional<Mutation::DanglingNode> danglingByScan(const Network& net) {
    for (int i = 0; i < net.size; ++i) {
        bool outgoing = false;
        bool incoming = false;
        for (const morvane::Edge& edge : net.edges) {
            if (edge.from == edge.to) continue;
            outgoing = outgoing || (edge.from == i && edge.to >= net.inputs);
            incoming = incoming || edge.to == i;
        }
        if (i < net.firstOutput() && !outgoing) return Mutation::DanglingNode{i, true};
        if (i >= net.inputs && !incoming) return Mutation::DanglingNode{i, false};
    }
    return std::nullopt;
}

// Networks up to 64 nodes keep their flags in words, larger ones in bytes:
// sparse random wirings on both sides of that size, recurrent ones with
// self-connections and connections into inputs, name the same node.
TEST(CheckConnectivity, FirstDanglingNodeIsTheFirstByNodeOrder) {
    RandomStream stream(11);
    int dangling = 0;
    for (int size : {1, 2, 3, 5, 8, 31, 63, 64, 65, 70}) {
        for (int trial = 0; trial < 40; ++trial) {
            const bool recurrent = trial % 2 == 1;
            const int inputs = 1 + static_cast<int>(stream.below(static_cast<std::uint64_t>(size)));
            const int outputs = static_cast<int>(stream.below(static_cast<std::uint64_t>(size - inputs + 1)));
            Network net(inputs, outputs, recurrent);
            net.setSize(size);
            // About three connections per node, so that some trials pass.
            const double density = std::min(1.0, 3.0 / size);
            for (int from = 0; from < size - outputs; ++from) {
                for (int to = recurrent ? 0 : from + 1; to < size; ++to) {
                    if (stream.uniform() < density) net.connect(from, to, 1.0);
                }
            }
            const auto expected = danglingByScan(net);
            const auto found = Mutation::firstDanglingNode(net);
            ASSERT_EQ(found.has_value(), expected.has_value()) << size << " " << trial;
            if (!expected) continue;
            ++dangling;
            EXPECT_EQ(found->node, expected->node) << size << " " << trial;
            EXPECT_EQ(found->lacksOutgoing, expected->lacksOutgoing) << size << " " << trial;
        }
    }
    // Both outcomes were seen.
    EXPECT_GT(dangling, 20);
    EXPECT_LT(dangling, 380);
}

// ---------------------------------------------------------------------------
// changeWeightsAndBiases and changeActivation

TEST(ChangeWeightsAndBiases, PerturbsEveryNonZeroValueIncludingInputBiases) {
    Network net = wiredNetwork(2, 1, 4, false, {{0, 2}, {1, 2}, {2, 3}});
    net.connect(0, 3, 0.0);
    net.biases = {0.5, -2.0, 0.0, 1.5};
    const Network before = net;

    Mutation::changeWeightsAndBiases(net);

    EXPECT_NE(net.biases[0], before.biases[0]);
    EXPECT_NE(net.biases[1], before.biases[1]);
    EXPECT_EQ(net.biases[2], 0.0);
    EXPECT_NE(net.biases[3], before.biases[3]);
    for (const Edge& e : edgesOf(before)) {
        if (before.weight(e.first, e.second) == 0.0) {
            EXPECT_EQ(net.weight(e.first, e.second), 0.0);
        } else {
            EXPECT_NE(net.weight(e.first, e.second), before.weight(e.first, e.second));
        }
    }
    EXPECT_EQ(edgesOf(net), edgesOf(before));
    EXPECT_EQ(net.activations, before.activations);
    // Absent connections keep their zero weight.
    EXPECT_EQ(net.weight(1, 3), 0.0);
}

TEST(ChangeWeightsAndBiases, SpreadIsProportionalToTheValue) {
    const int trials = 20000;
    Network net = wiredNetwork(1, 1, 2, false, {{0, 1}});
    double sum = 0.0;
    double squares = 0.0;
    for (int i = 0; i < trials; ++i) {
        net.biases[0] = -3.0;
        Mutation::changeWeightsAndBiases(net);
        const double change = net.biases[0] + 3.0;
        sum += change;
        squares += change * change;
    }
    const double sigma = 0.2 * 3.0;
    const double mean = sum / trials;
    EXPECT_NEAR(mean, 0.0, 5.0 * sigma / std::sqrt(trials));
    EXPECT_NEAR(squares / trials - mean * mean, sigma * sigma, 5.0 * sigma * sigma * std::sqrt(2.0 / trials));
}

// A loaded or imported network may hold non-finite values; perturbing them
// leaves NaN as NaN and infinity infinite or NaN, and touches the rest as usual.
TEST(ChangeWeightsAndBiases, NonFiniteValuesStayNonFinite) {
    Network net = wiredNetwork(1, 1, 2, false, {{0, 1}});
    net.biases = {std::nan(""), std::numeric_limits<double>::infinity()};
    net.connect(0, 1, 2.0);

    Mutation::changeWeightsAndBiases(net);

    EXPECT_TRUE(std::isnan(net.biases[0]));
    EXPECT_FALSE(std::isfinite(net.biases[1]));
    EXPECT_TRUE(std::isfinite(net.weight(0, 1)));
}

TEST(ChangeActivation, RedrawsOnlyNonInputNodesAtTheRedrawRate) {
    // Id 4 is never drawn, so every redraw shows.
    const int trials = 20000;
    Network net = wiredNetwork(2, 1, 3, false, {{0, 2}, {1, 2}});
    int redrawn = 0;
    for (int i = 0; i < trials; ++i) {
        net.activations = {UNKNOWN_ACTIVATION, UNKNOWN_ACTIVATION, UNKNOWN_ACTIVATION};
        Mutation::changeActivation(net);
        ASSERT_EQ(net.activations[0], UNKNOWN_ACTIVATION);
        ASSERT_EQ(net.activations[1], UNKNOWN_ACTIVATION);
        if (net.activations[2] != UNKNOWN_ACTIVATION) {
            ASSERT_GE(net.activations[2], 0);
            ASSERT_LT(net.activations[2], ACTIVATION_COUNT);
            ++redrawn;
        }
    }
    const double p = Mutation::ACTIVATION_REDRAW;
    EXPECT_NEAR(redrawn, trials * p, 5.0 * std::sqrt(trials * p * (1.0 - p)));
}

// ---------------------------------------------------------------------------
// Structural operators

TEST(AddConnection, FullyWiredFeedForwardNetworkHasNoCandidate) {
    Network net(2, 2, false);
    net.setSize(6);
    net.initializeWeights();
    const Network before = net;
    const RandomStream streamBefore = currentStream();

    Mutation::addConnection(net);

    EXPECT_EQ(currentStream(), streamBefore);
    EXPECT_EQ(net.edges, before.edges);
}

TEST(AddConnection, RecurrentNetworkAdmitsSelfConnections) {
    // The only connection a recurrent network lacks here is 2 -> 2.
    Network net = wiredNetwork(2, 1, 4, true, {{0, 2}, {1, 2}, {2, 3}, {0, 3}, {1, 3}});
    Network feedForward = net;
    feedForward.recurrent = false;
    Network engineTwin = net;

    Mutation::addConnection(net);
    Mutation::addConnection(feedForward);

    EXPECT_TRUE(net.connected(2, 2));
    EXPECT_EQ(net.weight(2, 2), engineTwin.engine.normal());
    EXPECT_EQ(connectionCount(net), 6);
    EXPECT_EQ(connectionCount(feedForward), 5);
}

TEST(AddConnection, FeedForwardAddsOnlyForwardConnections) {
    Network net = wiredNetwork(1, 1, 3, false, {{0, 1}, {1, 2}});
    Mutation::addConnection(net);
    EXPECT_EQ(edgesOf(net), (std::vector<Edge>{{0, 1}, {0, 2}, {1, 2}}));
}

TEST(RemoveConnection, NoCandidateWhenEachInputHasOneOutgoingConnection) {
    Network net = wiredNetwork(2, 1, 3, false, {{0, 2}, {1, 2}});
    const Network before = net;
    Mutation::removeConnection(net);
    EXPECT_EQ(net.edges, before.edges);
}

struct RemoveConnectionCase {
    const char* name;
    Network net;
    Edge onlyCandidate;
};

TEST(RemoveConnection, RemovesTheOnlyConnectionWithSpareDegreesAtBothEnds) {
    const std::vector<RemoveConnectionCase> cases = {
        {"feed-forward", wiredNetwork(1, 1, 3, false, {{0, 1}, {0, 2}, {1, 2}}), {0, 2}},
        // A self-connection does not count towards either degree ...
        {"self-connection does not count", wiredNetwork(1, 1, 3, true, {{0, 1}, {0, 2}, {1, 1}, {1, 2}}), {0, 2}},
        // ... but is itself removable by the same rule.
        {"self-connection removed",
         wiredNetwork(1, 1, 4, true, {{1, 1}, {1, 2}, {1, 3}, {0, 1}, {2, 1}}),
         {1, 1}},
    };
    for (const RemoveConnectionCase& c : cases) {
        // Repeated so that a wrong candidate list would show in one of the
        // random picks.
        for (int trial = 0; trial < 40; ++trial) {
            Network net = c.net;
            Mutation::removeConnection(net);
            ASSERT_FALSE(net.connected(c.onlyCandidate.first, c.onlyCandidate.second)) << c.name;
            ASSERT_EQ(net.weight(c.onlyCandidate.first, c.onlyCandidate.second), 0.0) << c.name;
            ASSERT_EQ(connectionCount(net), connectionCount(c.net) - 1) << c.name;
            ASSERT_TRUE(Mutation::checkConnectivity(net)) << c.name;
        }
    }
}

TEST(AddNode, SplitsOneOfTheInputConnections) {
    const Network original = wiredNetwork(2, 1, 3, false, {{0, 2}, {1, 2}});
    std::map<Edge, int> splits;
    for (int trial = 0; trial < 60; ++trial) {
        Network net = original;
        Mutation::addNode(net);
        ASSERT_EQ(net.size, 4);
        ASSERT_TRUE(Mutation::checkConnectivity(net));
        ASSERT_GE(net.activations[2], 0);
        ASSERT_LT(net.activations[2], ACTIVATION_COUNT);
        const std::vector<Edge> edges = edgesOf(net);
        if (edges == std::vector<Edge>{{0, 2}, {1, 3}, {2, 3}}) {
            ++splits[{0, 2}];
            EXPECT_EQ(net.weight(1, 3), 2.0);  // 1->2 kept its weight
        } else {
            ASSERT_EQ(edges, (std::vector<Edge>{{0, 3}, {1, 2}, {2, 3}}));
            ++splits[{1, 2}];
            EXPECT_EQ(net.weight(0, 3), 1.0);
        }
    }
    // Each pick has probability 1/2: missing one in 60 trials has odds 2^-59.
    EXPECT_GT(splits[Edge(0, 2)], 0);
    EXPECT_GT(splits[Edge(1, 2)], 0);
}

TEST(AddNode, NetworkWithoutConnectionsIsLeftAlone) {
    Network net(2, 1, true);
    Mutation::addNode(net);
    EXPECT_EQ(net.size, 3);
    EXPECT_EQ(connectionCount(net), 0);
}

TEST(RemoveNode, NoHiddenNodeMeansNoDrawAndNoChange) {
    Network net = wiredNetwork(2, 1, 3, false, {{0, 2}, {1, 2}});
    const Network before = net;
    const RandomStream streamBefore = currentStream();

    Mutation::removeNode(net);

    EXPECT_EQ(currentStream(), streamBefore);
    EXPECT_EQ(net.size, 3);
    EXPECT_EQ(net.edges, before.edges);
    EXPECT_EQ(net.engine, before.engine);
}

TEST(RemoveNode, FeedForwardBridgeReconnectsSourcesToTargets) {
    Network net = wiredNetwork(2, 1, 4, false, {{0, 2}, {1, 2}, {2, 3}, {0, 3}});
    net.biases = {0.1, 0.2, 0.3, 0.4};
    net.activations = {1, 2, 3, 0};
    net.values = {5.0, 6.0, 7.0, 8.0};
    Network engineTwin = net;

    Mutation::removeNode(net);

    ASSERT_EQ(net.size, 3);
    EXPECT_EQ(edgesOf(net), (std::vector<Edge>{{0, 2}, {1, 2}}));
    // Bridging connections draw in source order from the network's engine;
    // the former 0->3 (now 0->2) is overwritten.
    const double w02 = engineTwin.engine.normal();
    const double w12 = engineTwin.engine.normal();
    EXPECT_EQ(net.weight(0, 2), w02);
    EXPECT_EQ(net.weight(1, 2), w12);
    EXPECT_EQ(net.biases, (std::vector<double>{0.1, 0.2, 0.4}));
    EXPECT_EQ(net.activations, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(net.values, (std::vector<double>{5.0, 6.0, 8.0}));
    EXPECT_EQ(net.sums.size(), 3u);
    for (const morvane::Edge& edge : net.edges) EXPECT_LT(edge.to, 3);
}

// Recurrent 0 (input), 1 and 2 (hidden), 3 (output): whichever hidden node
// goes, the other keeps only a self-connection.
Network recurrentLoop() { return wiredNetwork(1, 1, 4, true, {{0, 1}, {1, 2}, {2, 1}, {0, 3}}); }

TEST(RemoveNode, RecurrentLoopLeavesASelfConnection) {
    ASSERT_TRUE(Mutation::checkConnectivity(recurrentLoop()));
    for (int trial = 0; trial < 20; ++trial) {
        Network net = recurrentLoop();
        Mutation::removeNode(net);
        EXPECT_EQ(edgesOf(net), (std::vector<Edge>{{0, 1}, {0, 2}, {1, 1}}));
        EXPECT_EQ(net.weight(0, 2), 4.0);
        EXPECT_FALSE(Mutation::checkConnectivity(net));
    }
}

// ---------------------------------------------------------------------------
// mutate

TEST(Mutate, BrokenRecurrentLoopIsReportedAndKept) {
    // Only the remove-node branch (probability 0.0441) breaks this network;
    // 3000 tries miss it with odds below e^-130.
    for (int trial = 0; trial < 3000; ++trial) {
        Network net = recurrentLoop();
        StdoutCapture capture;
        bool threw = false;
        std::string message = "none";
        try {
            Mutation::mutate(net);
        } catch (const std::invalid_argument& error) {
            threw = true;
            message = error.what();
        }
        const std::string printed = capture.finish();
        if (!threw) {
            ASSERT_EQ(printed, "");
            continue;
        }
        EXPECT_EQ(printed, "Remove node mutation broke network.\n");
        EXPECT_EQ(message, "");
        EXPECT_EQ(net.size, 3);  // nothing rolled back
        return;
    }
    FAIL() << "remove-node mutation never ran";
}

TEST(Mutate, EachStructuralOperatorHasItsOwnMessage) {
    // An unconnected network fails the check after every structural
    // operator, which finds nothing to do on it.
    std::map<std::string, int> messages;
    int quiet = 0;
    for (int trial = 0; trial < 4000; ++trial) {
        Network net(2, 1, false);
        StdoutCapture capture;
        bool threw = false;
        std::string report;
        try {
            Mutation::mutate(net);
        } catch (const BrokenNetwork& error) {
            threw = true;
            EXPECT_STREQ(error.what(), "");
            report = error.report();
        }
        const std::string printed = capture.finish();
        if (threw) {
            EXPECT_EQ(report + "\n", printed);
            ++messages[printed];
        } else {
            ++quiet;
            ASSERT_EQ(printed, "");
        }
    }
    EXPECT_GT(quiet, 0);
    const std::vector<std::string> expected = {
        "Add node mutation broke network.\n",
        "Remove node mutation broke network.\n",
        "Remove connection mutation broke network.\n",
        "Add connection mutation broke network.\n",
    };
    EXPECT_EQ(messages.size(), expected.size());
    for (const std::string& line : expected) EXPECT_GT(messages[line], 0) << line;
}

enum class Outcome { WeightsAndBiases, Activation, AddNode, RemoveNode, RemoveConnection, AddConnection, Nothing };

Outcome classify(const Network& before, const Network& after) {
    if (after.size == before.size + 1) return Outcome::AddNode;
    if (after.size == before.size - 1) return Outcome::RemoveNode;
    const int connections = connectionCount(after) - connectionCount(before);
    if (connections == -1) return Outcome::RemoveConnection;
    if (connections == 1) return Outcome::AddConnection;
    if (after.biases != before.biases) return Outcome::WeightsAndBiases;
    if (after.activations != before.activations) return Outcome::Activation;
    return Outcome::Nothing;
}

TEST(Mutate, OperatorsRunWithTheCascadeFrequencies) {
    // Feed-forward, two inputs, `hidden` hidden nodes, one output: every
    // input feeds every hidden node, every hidden node the output, and input
    // 0 the output too.  Every operator has candidates, none can break it,
    // and every bias is non-zero so a perturbation always shows.  Ids 4 make
    // every activation redraw visible.
    const int hidden = 40;
    const int size = hidden + 3;
    Network base(2, 1, false);
    base.setSize(size);
    for (int h = 2; h < size - 1; ++h) {
        base.connect(0, h, 0.5);
        base.connect(1, h, -0.5);
        base.connect(h, size - 1, 1.5);
    }
    base.connect(0, size - 1, 2.0);
    std::fill(base.biases.begin(), base.biases.end(), 0.25);
    std::fill(base.activations.begin(), base.activations.end(), UNKNOWN_ACTIVATION);

    const int trials = 20000;
    std::map<Outcome, int> counts;
    Network net;
    for (int trial = 0; trial < trials; ++trial) {
        net = base;
        Mutation::mutate(net);
        ++counts[classify(base, net)];
    }

    // changeActivation leaves all `hidden + 1` non-input ids alone with
    // probability 0.95^(hidden + 1); that share looks like "nothing".
    const double invisible = std::pow(1.0 - Mutation::ACTIVATION_REDRAW, hidden + 1);
    const std::map<Outcome, double> expected = {
        {Outcome::WeightsAndBiases, 0.3},
        {Outcome::Activation, 0.21 * (1.0 - invisible)},
        {Outcome::AddNode, 0.049},
        {Outcome::RemoveNode, 0.0441},
        {Outcome::RemoveConnection, 0.019845},
        {Outcome::AddConnection, 0.01885275},
        {Outcome::Nothing, 0.35820225 + 0.21 * invisible},
    };
    for (const auto& [outcome, p] : expected) {
        EXPECT_NEAR(counts[outcome], trials * p, 5.0 * std::sqrt(trials * p * (1.0 - p)))
            << "outcome " << static_cast<int>(outcome);
    }
}

}  // namespace
}  // namespace morvane

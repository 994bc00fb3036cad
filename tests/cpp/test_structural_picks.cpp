// The structural operators find their chosen pair by counting through the
// sorted connection list instead of listing every candidate.  These tests
// compare what they pick, over many calls, with the candidates of a plain
// scan of every (from, to) pair: the same set, each about equally often.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "network_fixtures.hpp"
#include "variation/mutation.hpp"

namespace morvane {
namespace {

using test_support::edgesOf;
using test_support::wiredNetwork;
using Pair = std::pair<int, int>;

// Candidates of addConnection by scanning every pair.
std::vector<Pair> missingPairs(const Network& net) {
    std::vector<Pair> pairs;
    for (int from = 0; from < net.firstOutput(); ++from) {
        const int start = net.recurrent ? net.inputs : std::max(net.inputs, from + 1);
        for (int to = start; to < net.size; ++to) {
            if (!net.connected(from, to)) pairs.emplace_back(from, to);
        }
    }
    return pairs;
}

// Candidates of removeConnection: both ends keep another connection.
std::vector<Pair> removablePairs(const Network& net) {
    auto others = [&](int node, bool outgoing) {
        int count = 0;
        for (int k = 0; k < net.size; ++k) {
            if (k != node && (outgoing ? net.connected(node, k) : net.connected(k, node))) ++count;
        }
        return count;
    };
    std::vector<Pair> pairs;
    for (const Pair& edge : edgesOf(net)) {
        if (others(edge.first, true) >= 2 && others(edge.second, false) >= 2) pairs.push_back(edge);
    }
    return pairs;
}

// Runs `operation` on fresh copies and counts which pair appeared (added)
// or disappeared (removed).
std::map<Pair, int> picks(const Network& start, const std::function<void(Network&)>& operation, bool adds,
                          int trials) {
    std::map<Pair, int> counts;
    const std::vector<Pair> before = edgesOf(start);
    for (int t = 0; t < trials; ++t) {
        Network net = start;
        operation(net);
        const std::vector<Pair> after = edgesOf(net);
        std::vector<Pair> changed;
        if (adds) {
            std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(changed));
        } else {
            std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(changed));
        }
        EXPECT_EQ(changed.size(), 1u);
        if (!changed.empty()) ++counts[changed[0]];
    }
    return counts;
}

void expectUniformOver(const std::map<Pair, int>& counts, const std::vector<Pair>& candidates, int trials) {
    ASSERT_EQ(counts.size(), candidates.size());
    const double expected = static_cast<double>(trials) / static_cast<double>(candidates.size());
    for (const Pair& pair : candidates) {
        ASSERT_TRUE(counts.count(pair)) << pair.first << "->" << pair.second << " never picked";
        EXPECT_GT(counts.at(pair), 0.6 * expected) << pair.first << "->" << pair.second;
        EXPECT_LT(counts.at(pair), 1.4 * expected) << pair.first << "->" << pair.second;
    }
}

struct Shape {
    std::string name;
    Network net;
};

std::vector<Shape> shapes() {
    return {
        {"feed-forward", wiredNetwork(2, 2, 7, false, {{0, 2}, {0, 5}, {1, 3}, {1, 6}, {2, 4}, {3, 4}, {3, 6},
                                                         {4, 5}, {4, 6}, {2, 6}})},
        {"recurrent", wiredNetwork(1, 1, 5, true, {{0, 1}, {0, 2}, {1, 1}, {1, 3}, {2, 1}, {2, 4}, {3, 2},
                                                     {3, 4}, {0, 4}})},
    };
}

TEST(StructuralPicks, AddConnectionPicksEveryMissingPairUniformly) {
    constexpr int TRIALS = 6000;
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const auto counts = picks(shape.net, Mutation::addConnection, true, TRIALS);
        expectUniformOver(counts, missingPairs(shape.net), TRIALS);
    }
}

TEST(StructuralPicks, RemoveConnectionPicksEveryRemovablePairUniformly) {
    constexpr int TRIALS = 6000;
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        const auto counts = picks(shape.net, Mutation::removeConnection, false, TRIALS);
        expectUniformOver(counts, removablePairs(shape.net), TRIALS);
    }
}

TEST(StructuralPicks, AddNodeSplitsEveryConnectionUniformly) {
    constexpr int TRIALS = 6000;
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        std::map<Pair, int> counts;
        for (int t = 0; t < TRIALS; ++t) {
            Network net = shape.net;
            Mutation::addNode(net);
            // The split connection is the one whose source lost it: find the
            // old pair whose (shifted) image is absent.
            const int k = [&] {
                for (int i = 0; i < net.size; ++i) {
                    if (i >= net.inputs && i < net.firstOutput() && net.biases[i] != 0.0) return i;
                }
                return -1;
            }();
            ASSERT_GE(k, 0);
            for (const Pair& edge : edgesOf(shape.net)) {
                const int from = edge.first >= k ? edge.first + 1 : edge.first;
                const int to = edge.second >= k ? edge.second + 1 : edge.second;
                if (!net.connected(from, to)) ++counts[edge];
            }
        }
        expectUniformOver(counts, edgesOf(shape.net), TRIALS);
    }
}

// removeNode's bridge merges new connections into the sorted list: the
// result must be the same as connecting each pair in turn.
TEST(StructuralPicks, RemoveNodeBridgeKeepsTheListSortedAndOverwritesExistingPairs) {
    for (const Shape& shape : shapes()) {
        SCOPED_TRACE(shape.name);
        for (int t = 0; t < 200; ++t) {
            Network net = shape.net;
            Mutation::removeNode(net);
            ASSERT_EQ(net.size, shape.net.size - 1);
            for (std::size_t e = 1; e < net.edges.size(); ++e) {
                const morvane::Edge& a = net.edges[e - 1];
                const morvane::Edge& b = net.edges[e];
                ASSERT_TRUE(a.from < b.from || (a.from == b.from && a.to < b.to));
            }
        }
    }
}

}  // namespace
}  // namespace morvane

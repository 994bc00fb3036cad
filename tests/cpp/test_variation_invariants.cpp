// Long-run check that crossover, mutation and selection together keep the
// genome's invariants, for a feed-forward and a recurrent population.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>

#include "network_fixtures.hpp"
#include "training/generation.hpp"
#include "variation/mutation.hpp"
#include "variation/selection.hpp"

namespace morvane {
namespace {

using test_support::StdoutCapture;

// Empty when `net` keeps every rule of the genome, otherwise the first
// rule it breaks.
std::string firstBrokenRule(const Network& net) {
    const auto n = static_cast<std::size_t>(net.size);
    if (net.size < net.inputs + net.outputs) return "fewer nodes than inputs and outputs";
    if (net.biases.size() != n || net.sums.size() != n || net.values.size() != n || net.activations.size() != n) {
        return "a per-node container has the wrong length";
    }
    for (std::size_t e = 0; e < net.edges.size(); ++e) {
        const morvane::Edge& edge = net.edges[e];
        if (edge.from < 0 || edge.from >= net.size || edge.to < 0 || edge.to >= net.size) {
            return "a connection names a node outside the network";
        }
        if (e > 0 && !(net.edges[e - 1].from < edge.from ||
                       (net.edges[e - 1].from == edge.from && net.edges[e - 1].to < edge.to))) {
            return "the connections are not sorted by (from, to) without repeats";
        }
    }
    for (int from = 0; from < net.size; ++from) {
        for (int to = 0; to < net.size; ++to) {
            if (!net.connected(from, to)) {
                if (net.weight(from, to) != 0.0) return "an absent connection has a weight";
                continue;
            }
            if (from >= net.firstOutput()) return "a connection leaves an output";
            if (to < net.inputs) return "a connection enters an input";
            if (!net.recurrent && from >= to) return "a feed-forward connection points backwards";
        }
    }
    return "";
}

void runGenerations(bool recurrent) {
    const int members = 6;
    Network seed(2, 2, recurrent);
    seed.setSize(5);
    seed.initializeWeights();
    std::vector<Network> population = initialPopulation(seed, members);
    std::vector<double> fitness(members, 0.0);
    std::mt19937 scoreSource(recurrent ? 7u : 11u);
    std::uniform_real_distribution<double> score(0.0, 1.0);

    for (int round = 0; round < 2000; ++round) {
        std::vector<Network> candidates;
        {
            // A recurrent mutation can break a network, which is then put
            // back; its line is expected and kept off the test output.
            StdoutCapture quiet;
            candidates = makeCandidates(std::move(population), fitness);
        }
        ASSERT_EQ(candidates.size(), static_cast<std::size_t>(2 * members));
        std::vector<std::vector<double>> scores;
        for (const Network& candidate : candidates) {
            const std::string broken = firstBrokenRule(candidate);
            ASSERT_EQ(broken, "") << "round " << round;
            ASSERT_EQ(candidate.recurrent, recurrent);
            ASSERT_EQ(candidate.inputs, 2);
            ASSERT_EQ(candidate.outputs, 2);
            ASSERT_TRUE(Mutation::checkConnectivity(candidate)) << "round " << round;
            scores.push_back({score(scoreSource)});
        }
        // Moved in as the dataset loop does, so that a network moved out
        // too early would show as broken in the next round.
        Selection selection = tournamentSelect(std::move(candidates), scores, members);
        population = std::move(selection.second);
        for (std::size_t i = 0; i < population.size(); ++i) fitness[i] = selection.first[i][0];
    }
}

TEST(VariationInvariants, FeedForwardPopulationStaysWellFormed) { runGenerations(false); }

TEST(VariationInvariants, RecurrentPopulationStaysWellFormed) { runGenerations(true); }

}  // namespace
}  // namespace morvane

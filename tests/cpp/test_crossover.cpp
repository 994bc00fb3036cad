// Tests of recombination (Crossover::simple) and of the population pairing
// (Crossover::crossover).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

#include "network_fixtures.hpp"
#include "variation/crossover.hpp"
#include "variation/mutation.hpp"
#include "variation/report.hpp"

namespace morvane {
namespace {

using test_support::Edge;
using test_support::StdoutCapture;
using test_support::edgesOf;
using test_support::wiredNetwork;

// Two parents of the same size and roles but different wiring; they share
// 0->2 and 1->3.
Network parentA() {
    Network net = wiredNetwork(2, 1, 4, false, {{0, 2}, {1, 3}, {2, 3}});
    net.biases = {1.0, 2.0, 3.0, 4.0};
    net.activations = {0, 0, 0, 0};
    return net;
}

Network parentB() {
    Network net = wiredNetwork(2, 1, 4, false, {{0, 2}, {1, 2}, {1, 3}, {0, 3}, {2, 3}});
    net.connect(0, 2, -10.0);
    net.connect(1, 3, -30.0);
    net.connect(2, 3, -50.0);
    net.biases = {-1.0, -2.0, -3.0, -4.0};
    net.activations = {1, 1, 1, 1};
    return net;
}

struct FitnessCase {
    double fa;
    double fb;
    bool structureOfA;
};

TEST(SimpleCrossover, ChildTakesTheFitterParentsStructure) {
    const Network a = parentA();
    const Network b = parentB();
    const std::vector<FitnessCase> cases = {
        {1.0, 2.0, true},
        {2.0, 1.0, false},
        {1.0, 1.0, true},  // ties favour the first parent
    };
    for (const FitnessCase& c : cases) {
        for (int trial = 0; trial < 20; ++trial) {
            const Network child = Crossover::simple(a, b, c.fa, c.fb);
            const Network& fitter = c.structureOfA ? a : b;
            ASSERT_EQ(child.size, fitter.size);
            ASSERT_EQ(edgesOf(child), edgesOf(fitter)) << c.fa << " vs " << c.fb;
            for (const Edge& e : edgesOf(child)) {
                const double w = child.weight(e.first, e.second);
                const bool shared = a.connected(e.first, e.second) && b.connected(e.first, e.second);
                if (shared) {
                    ASSERT_TRUE(w == a.weight(e.first, e.second) || w == b.weight(e.first, e.second));
                } else {
                    ASSERT_EQ(w, fitter.weight(e.first, e.second));
                }
            }
            for (int i = 0; i < child.size; ++i) {
                // Bias and activation travel together from one parent.
                const bool fromA = child.biases[i] == a.biases[i] && child.activations[i] == a.activations[i];
                const bool fromB = child.biases[i] == b.biases[i] && child.activations[i] == b.activations[i];
                ASSERT_TRUE(fromA || fromB) << "node " << i;
            }
        }
    }
}

TEST(SimpleCrossover, GenesComeFromEitherParentByAFairCoin) {
    const int trials = 4000;
    Network a = parentA();
    Network b = parentB();
    const Network aBefore = a;
    int biasFromA = 0;
    int sharedWeightFromA = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const Network child = Crossover::simple(a, b, 1.0, 2.0);
        if (child.biases[1] == a.biases[1]) ++biasFromA;
        if (child.weight(1, 3) == a.weight(1, 3)) ++sharedWeightFromA;
    }
    const double bound = 5.0 * std::sqrt(trials * 0.25);
    EXPECT_NEAR(biasFromA, trials / 2.0, bound);
    EXPECT_NEAR(sharedWeightFromA, trials / 2.0, bound);
    EXPECT_EQ(a.edges, aBefore.edges);
    EXPECT_EQ(a.biases, aBefore.biases);
}

// Parents of one layout: the child's engine is seeded by one draw, then
// every node and then every connection, in order, takes a coin of its own.
TEST(SimpleCrossover, ParentsOfOneLayoutTakeACoinPerGeneInOrder) {
    for (const bool recurrent : {false, true}) {
        Network a = wiredNetwork(2, 1, 5, recurrent, {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 4}, {3, 4}});
        if (recurrent) a.connect(3, 2, 0.5);
        Network b = a;
        for (std::size_t k = 0; k < a.edges.size(); ++k) b.edges[k].weight = -1.0 - static_cast<double>(k);
        for (int i = 0; i < b.size; ++i) b.biases[static_cast<std::size_t>(i)] = 100.0 + i;
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            RandomStream stream(seed);
            RandomStream replay = stream;
            Network child;
            {
                StreamScope scope(stream);
                child = Crossover::simple(a, b, 1.0, 2.0);
            }
            replay();
            for (int i = 0; i < child.size; ++i) {
                const bool fromA = replay.uniform() <= Crossover::PARENT_COIN;
                EXPECT_EQ(child.biases[static_cast<std::size_t>(i)], (fromA ? a : b).biases[static_cast<std::size_t>(i)]);
            }
            ASSERT_EQ(child.edges.size(), a.edges.size());
            for (std::size_t k = 0; k < a.edges.size(); ++k) {
                const bool fromA = replay.uniform() <= Crossover::PARENT_COIN;
                EXPECT_EQ(child.edges[k], (fromA ? a : b).edges[k]) << "seed " << seed << " gene " << k;
            }
            EXPECT_EQ(stream, replay);
        }
    }
}

TEST(SimpleCrossover, ParentsOfDifferentSizes) {
    // a: 5 nodes (two hidden), b: 7 nodes (four hidden), one input, one
    // output each.
    Network a = wiredNetwork(1, 1, 5, false, {{0, 1}, {1, 2}, {2, 3}, {3, 4}});
    Network b = wiredNetwork(1, 1, 7, false, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}});
    for (int i = 0; i < 5; ++i) a.biases[i] = 10.0 + i;
    for (int i = 0; i < 7; ++i) b.biases[i] = 20.0 + i;
    b.activations = {1, 1, 1, 1, 1, 2, 3};

    const int trials = 4000;
    std::vector<int> fromA(5, 0);
    for (int trial = 0; trial < trials; ++trial) {
        const Network child = Crossover::simple(a, b, 2.0, 1.0);
        ASSERT_EQ(child.size, 7);
        ASSERT_EQ(edgesOf(child), edgesOf(b));
        ASSERT_EQ(child.biases[5], 25.0);
        ASSERT_EQ(child.biases[6], 26.0);
        ASSERT_EQ(child.activations[5], 2);
        ASSERT_EQ(child.activations[6], 3);
        for (int i = 0; i < 5; ++i) {
            if (child.biases[i] == a.biases[i]) ++fromA[static_cast<std::size_t>(i)];
        }
    }
    for (int count : fromA) EXPECT_NEAR(count, trials / 2.0, 5.0 * std::sqrt(trials * 0.25));

    const Network smaller = Crossover::simple(a, b, 1.0, 2.0);
    EXPECT_EQ(smaller.size, 5);
    EXPECT_EQ(edgesOf(smaller), edgesOf(a));
}

TEST(SimpleCrossover, ChildCarriesNoRecurrentState) {
    Network a = wiredNetwork(1, 1, 3, true, {{0, 1}, {1, 1}, {1, 2}});
    Network b = a;
    a.values = {1.0, 2.0, 3.0};
    a.sums = {4.0, 5.0, 6.0};
    b.values = {7.0, 8.0, 9.0};
    const Network child = Crossover::simple(a, b, 1.0, 1.0);
    EXPECT_EQ(child.values, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_EQ(child.sums, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(child.recurrent);
    EXPECT_EQ(edgesOf(child), edgesOf(a));
}

TEST(PopulationCrossover, EmptyPopulationGivesNoOffspringAndNoMessage) {
    const std::vector<Network> population;
    const std::vector<double> fitness;
    StdoutCapture capture;
    const std::vector<Network> offspring = Crossover::crossover(population, fitness);
    EXPECT_EQ(capture.finish(), "");
    EXPECT_TRUE(offspring.empty());
}

TEST(PopulationCrossover, SingleMemberGivesTwoFaithfulOffspring) {
    Network member = wiredNetwork(2, 1, 4, false, {{0, 2}, {1, 2}, {2, 3}, {0, 3}});
    member.biases = {0.5, -0.5, 1.5, -1.5};
    member.activations = {3, 2, 1, 0};
    const std::vector<Network> population = {member};
    const std::vector<double> fitness = {0.25};
    for (int trial = 0; trial < 20; ++trial) {
        const std::vector<Network> offspring = Crossover::crossover(population, fitness);
        ASSERT_EQ(offspring.size(), 2u);
        for (const Network& child : offspring) {
            EXPECT_EQ(child.size, member.size);
            EXPECT_EQ(child.edges, member.edges);
            EXPECT_EQ(child.biases, member.biases);
            EXPECT_EQ(child.activations, member.activations);
            // A fresh engine, copied or recombined.
            EXPECT_NE(child.engine, member.engine);
        }
    }
}

TEST(PopulationCrossover, UnconnectedMemberIsReportedThenItsOffspringFail) {
    const std::vector<Network> population = {Network(2, 1, false)};
    const std::vector<double> fitness = {1.0};
    StdoutCapture capture;
    bool threw = false;
    std::string message = "none";
    std::string report;
    try {
        Crossover::crossover(population, fitness);
    } catch (const BrokenNetwork& error) {
        threw = true;
        message = error.what();
        report = error.report();
    }
    EXPECT_EQ(capture.finish(), "One of networks already broken.\nCrossover broke network\n");
    EXPECT_TRUE(threw);
    EXPECT_EQ(message, "");
    // The interpreter's error names what broke.
    EXPECT_EQ(report, "Crossover broke network");
}

TEST(PopulationCrossover, OnlyTheFirstBrokenMemberIsReported) {
    const std::vector<Network> population = {Network(2, 1, false), Network(2, 1, false),
                                             wiredNetwork(2, 1, 3, false, {{0, 2}, {1, 2}})};
    const std::vector<double> fitness = {1.0, 1.0, 1.0};
    StdoutCapture capture;
    EXPECT_THROW(Crossover::crossover(population, fitness), std::invalid_argument);
    EXPECT_EQ(capture.finish(), "One of networks already broken.\nCrossover broke network\n");
}

TEST(PopulationCrossover, EveryMemberFillsTwoParentPlaces) {
    // Copies keep the recurrent state and recombinations start from zero, so
    // `values` tells copies apart and names the member they came from.
    const int members = 3;
    std::vector<Network> population;
    for (int m = 0; m < members; ++m) {
        Network net = wiredNetwork(2, 1, 3, false, {{0, 2}, {1, 2}});
        net.values = {m + 1.0, m + 1.0, m + 1.0};
        population.push_back(net);
    }
    const std::vector<double> fitness = {3.0, 1.0, 2.0};

    const int calls = 1000;
    int copiedPairs = 0;
    int allCopiedCalls = 0;
    for (int call = 0; call < calls; ++call) {
        const std::vector<Network> offspring = Crossover::crossover(population, fitness);
        ASSERT_EQ(offspring.size(), static_cast<std::size_t>(2 * members));
        std::map<double, int> copiesOf;
        int copies = 0;
        for (int pair = 0; pair < members; ++pair) {
            const Network& first = offspring[static_cast<std::size_t>(2 * pair)];
            const Network& second = offspring[static_cast<std::size_t>(2 * pair + 1)];
            const bool firstCopied = first.values[0] != 0.0;
            const bool secondCopied = second.values[0] != 0.0;
            ASSERT_EQ(firstCopied, secondCopied) << "a pair is copied or recombined as a whole";
            if (!firstCopied) continue;
            ++copiedPairs;
            copies += 2;
            ++copiesOf[first.values[0]];
            ++copiesOf[second.values[0]];
        }
        for (const auto& [member, count] : copiesOf) ASSERT_LE(count, 2) << "member " << member;
        if (copies == 2 * members) {
            ++allCopiedCalls;
            ASSERT_EQ(copiesOf.size(), static_cast<std::size_t>(members));
        }
    }
    const double pairs = static_cast<double>(calls) * members;
    EXPECT_NEAR(copiedPairs, pairs / 2.0, 5.0 * std::sqrt(pairs * 0.25));
    EXPECT_GT(allCopiedCalls, 0);
}

}  // namespace
}  // namespace morvane

// Tests of the generation step shared by the evolution loops: the mutation
// that undoes a breaking change, and the candidate list of parents and
// children.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "genome/random_stream.hpp"
#include "network_fixtures.hpp"
#include "training/generation.hpp"
#include "training/thread_pool.hpp"
#include "variation/report.hpp"
#include "variation/mutation.hpp"

namespace morvane {
namespace {

using test_support::StdoutCapture;
using test_support::wiredNetwork;

// Every field but the random engine.
void expectSameGenes(const Network& actual, const Network& expected) {
    EXPECT_EQ(actual.size, expected.size);
    EXPECT_EQ(actual.inputs, expected.inputs);
    EXPECT_EQ(actual.outputs, expected.outputs);
    EXPECT_EQ(actual.recurrent, expected.recurrent);
    EXPECT_EQ(actual.biases, expected.biases);
    EXPECT_EQ(actual.sums, expected.sums);
    EXPECT_EQ(actual.values, expected.values);
    EXPECT_EQ(actual.activations, expected.activations);
    EXPECT_EQ(actual.edges, expected.edges);
}

TEST(MutateOrRestore, BreakingMutationIsReportedAndUndone) {
    // Recurrent 0 (input), 1 and 2 (hidden), 3 (output): removing either
    // hidden node leaves the other with only a self-connection.  The
    // remove-node branch (probability 0.0441) is missed by 3000 tries with
    // odds below e^-130.
    const Network loop = wiredNetwork(1, 1, 4, true, {{0, 1}, {1, 2}, {2, 1}, {0, 3}});
    int reports = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        Network net = loop;
        StdoutCapture capture;
        mutateOrRestore(net);
        const std::string printed = capture.finish();
        ASSERT_TRUE(Mutation::checkConnectivity(net)) << "trial " << trial;
        if (printed.empty()) continue;
        ++reports;
        ASSERT_EQ(printed, "Remove node mutation broke network.\n");
        expectSameGenes(net, loop);
        // The bridge drew its weight: the engine is not put back.
        EXPECT_NE(net.engine, loop.engine);
    }
    EXPECT_GT(reports, 0);
}

// Members told apart by their first bias, each with its own engine state.
std::vector<Network> markedPopulation(int members) {
    Network wired(2, 1, false);
    wired.setSize(4);
    wired.initializeWeights();
    std::vector<Network> population;
    for (int i = 0; i < members; ++i) {
        Network member = wired;
        member.biases[0] = 10.0 + i;
        member.engine.discard(static_cast<unsigned long long>(i));
        population.push_back(member);
    }
    return population;
}

TEST(MakeCandidates, ParentsAndChildrenInterleaveWhetherParentsAreCopiedOrMoved) {
    const std::vector<Network> population = markedPopulation(3);
    const std::vector<double> fitness(3, 0.0);
    std::vector<Network> movedOut = population;

    const std::vector<Network> fromCopies = makeCandidates(population, fitness);
    const std::vector<Network> fromMoves = makeCandidates(std::move(movedOut), fitness);

    for (const std::vector<Network>* candidates : {&fromCopies, &fromMoves}) {
        ASSERT_EQ(candidates->size(), 6u);
        for (std::size_t i = 0; i < population.size(); ++i) {
            const Network& parent = (*candidates)[2 * i];
            expectSameGenes(parent, population[i]);
            EXPECT_EQ(parent.engine, population[i].engine);
            const Network& child = (*candidates)[2 * i + 1];
            EXPECT_EQ(child.inputs, 2);
            EXPECT_EQ(child.outputs, 1);
            EXPECT_TRUE(Mutation::checkConnectivity(child));
        }
    }
}

TEST(MakeCandidates, ChildrenBuiltInSpareStorageEqualFreshOnes) {
    // Spares larger and smaller than the children, with genes, state and a
    // pinned output activation that must not leak into them.
    std::vector<Network> population = markedPopulation(6);
    population[2].outputActivation = 1;
    population[2].pinOutputActivations();
    const std::vector<double> fitness = {0.5, 0.1, 0.3, 0.3, 0.9, 0.2};
    auto junk = [] {
        std::vector<Network> spare;
        for (int size : {9, 3, 12, 4, 6}) {
            Network net = wiredNetwork(2, 1, size, true, {{0, 2}, {1, 2}});
            net.biases.assign(net.biases.size(), 7.0);
            net.values.assign(net.values.size(), 3.0);
            net.outputActivation = 2;
            spare.push_back(net);
        }
        return spare;
    };
    for (int steps = 0; steps < 20; ++steps) {
        std::vector<Network> spare = junk();
        seedMaster({static_cast<std::uint32_t>(steps)});
        EvolutionRun freshRun;
        StdoutCapture freshCapture;
        const std::vector<Network> fresh = makeCandidates(population, fitness, freshRun);
        const std::string freshPrinted = freshCapture.finish();
        seedMaster({static_cast<std::uint32_t>(steps)});
        EvolutionRun reusingRun;
        StdoutCapture reusingCapture;
        const std::vector<Network> reusing = makeCandidates(population, fitness, reusingRun, {}, &spare);
        EXPECT_EQ(reusingCapture.finish(), freshPrinted);
        ASSERT_EQ(reusing.size(), fresh.size());
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            expectSameGenes(reusing[i], fresh[i]);
            EXPECT_EQ(reusing[i].outputActivation, fresh[i].outputActivation);
            EXPECT_EQ(reusing[i].engine, fresh[i].engine);
        }
        // The children that are no candidates come back as spares.
        EXPECT_EQ(spare.size(), population.size());
    }
    seedMasterFromEntropy();
}

TEST(MakeCandidates, ChecksChildrenThatRecombinationBreaksEvenWhenNoneBecomesACandidate) {
    // A model switched from recurrent to feed-forward keeps the backward
    // connection 2 -> 1, which alone keeps node 2 connected; a recombination
    // drops it.  Of two pairs the second makes children that never become
    // candidates, and its recombination must still end the step.
    const Network switched = wiredNetwork(1, 1, 4, false, {{0, 1}, {0, 2}, {2, 1}, {1, 3}});
    ASSERT_TRUE(Mutation::checkConnectivity(switched));
    const std::vector<Network> population(2, switched);
    const std::vector<double> fitness(2, 0.0);
    seedMaster({7});
    int broken = 0;
    const int steps = 400;
    for (int step = 0; step < steps; ++step) {
        StdoutCapture capture;
        try {
            makeCandidates(population, fitness);
        } catch (const std::invalid_argument&) {
            ++broken;
        }
    }
    seedMasterFromEntropy();
    // A step breaks unless both pairs copy: 3 in 4 (300 expected, sd 8.7).
    // Skipping the second pair would bring it down to about 225.
    EXPECT_GT(broken, 265);
    EXPECT_LT(broken, 335);
}

TEST(MakeCandidates, ABrokenParentIsReportedBeforeTheChildrenItBreaksAtAnyThreadCount) {
    // The parents are checked inside the parallel loop; the report still
    // comes first.  The unconnected member is the fitter parent wherever it
    // pairs, so that its structure, and its fault, passes to a child.
    const int saved = threadCount();
    for (int threads : {1, 2}) {
        setThreadCount(threads);
        std::vector<Network> population = markedPopulation(40);
        population[17] = Network(2, 1, false);
        std::vector<double> fitness(population.size(), 1.0);
        fitness[17] = 0.0;
        StdoutCapture capture;
        EXPECT_THROW(makeCandidates(population, fitness), BrokenNetwork) << threads << " threads";
        EXPECT_EQ(capture.finish(), "One of networks already broken.\nCrossover broke network\n")
            << threads << " threads";
    }
    setThreadCount(saved);
}

}  // namespace
}  // namespace morvane

namespace morvane {
namespace {

TEST(FreedAsideOnUnwind, EmptiesItsNetworksOnlyWhenAnExceptionLeavesTheScope) {
    for (std::size_t count : {std::size_t{10}, std::size_t{5000}}) {
        std::vector<Network> kept(count, Network(2, 1, false, 6));
        { const FreedAsideOnUnwind guard(kept); }
        EXPECT_EQ(kept.size(), count);

        std::vector<Network> dropped(count, Network(2, 1, false, 6));
        try {
            const FreedAsideOnUnwind guard(dropped);
            throw Interrupted();
        } catch (const Interrupted&) {
        }
        EXPECT_TRUE(dropped.empty()) << count;
    }
}

}  // namespace
}  // namespace morvane

// A fixed output activation survives every variation operator: mutation
// never redraws it, and crossover puts it back where a child's output node
// inherits from a larger parent's hidden node.
#include <gtest/gtest.h>

#include <stdexcept>

#include "genome/activation.hpp"
#include "network_fixtures.hpp"
#include "variation/crossover.hpp"
#include "variation/mutation.hpp"

namespace morvane {
namespace {

constexpr int LINEAR_ID = 3;

Network fixedNetwork(int inputs, int outputs, int size, bool recurrent) {
    Network net(inputs, outputs, recurrent);
    net.setSize(size);
    net.initializeWeights();
    net.outputActivation = LINEAR_ID;
    net.pinOutputActivations();
    return net;
}

void expectOutputsFixed(const Network& net) {
    for (int i = net.firstOutput(); i < net.size; ++i) EXPECT_EQ(net.activations[i], LINEAR_ID) << "node " << i;
}

TEST(OutputActivation, ManyMutationsKeepItAndHiddenNodesStillChange) {
    for (bool recurrent : {false, true}) {
        Network net = fixedNetwork(3, 2, 8, recurrent);
        test_support::StdoutCapture quiet;
        bool hiddenChanged = false;
        for (int step = 0; step < 3000; ++step) {
            const Network before = net;
            Mutation::changeActivation(net);
            for (int i = net.inputs; i < net.firstOutput(); ++i) hiddenChanged |= net.activations[i] != before.activations[i];
            try {
                Mutation::mutate(net);
            } catch (const std::invalid_argument&) {
                net = fixedNetwork(3, 2, 8, recurrent);
            }
            expectOutputsFixed(net);
            EXPECT_EQ(net.outputActivation, LINEAR_ID);
        }
        EXPECT_TRUE(hiddenChanged);
    }
}

TEST(OutputActivation, CrossoverOfDifferentSizesRestoresIt) {
    // The fitter parent is the smaller one, so the child's output nodes 3
    // and 4 are hidden nodes of the larger parent with drawn activations.
    Network small = fixedNetwork(2, 2, 5, false);
    Network large = fixedNetwork(2, 2, 9, false);
    for (int i = large.inputs; i < large.firstOutput(); ++i) large.activations[i] = 0;
    for (int k = 0; k < 50; ++k) {
        const Network child = Crossover::simple(small, large, 1.0, 2.0);
        EXPECT_EQ(child.size, 5);
        EXPECT_EQ(child.outputActivation, LINEAR_ID);
        expectOutputsFixed(child);
    }
}

TEST(OutputActivation, NoneLeavesCrossoverGenesAlone) {
    Network small(2, 1, false);
    small.setSize(4);
    small.initializeWeights();
    Network large(2, 1, false);
    large.setSize(6);
    large.initializeWeights();
    for (int i = 0; i < large.size; ++i) large.activations[i] = 2;
    for (int i = 0; i < small.size; ++i) small.activations[i] = 1;
    int fromLarge = 0;
    for (int k = 0; k < 200; ++k) fromLarge += Crossover::simple(small, large, 1.0, 2.0).activations[3] == 2;
    EXPECT_GT(fromLarge, 50);
    EXPECT_LT(fromLarge, 150);
}

}  // namespace
}  // namespace morvane

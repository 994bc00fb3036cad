// A forward-pass plan must reproduce the genome's own forward pass bit for
// bit, state included.
#include <gtest/gtest.h>

#include <random>

#include "genome/forward_plan.hpp"
#include "genome/network.hpp"

namespace morvane {
namespace {

Network sparseNetwork(bool recurrent, std::mt19937& rng) {
    Network net(3, 2, recurrent);
    net.setSize(9);
    net.initializeWeights();
    std::bernoulli_distribution keep(0.6);
    for (int from = 0; from < net.size; ++from) {
        for (int to = 0; to < net.size; ++to) {
            if (net.connected(from, to) && !keep(rng)) net.disconnect(from, to);
        }
    }
    return net;
}

void expectSamePasses(bool recurrent) {
    std::mt19937 rng(12345);
    std::normal_distribution<double> normal(0.0, 2.0);
    for (int trial = 0; trial < 50; ++trial) {
        Network direct = sparseNetwork(recurrent, rng);
        Network planned = direct;
        const ForwardPlan plan(planned);
        for (int step = 0; step < 6; ++step) {
            const std::vector<double> input = {normal(rng), normal(rng), normal(rng)};
            direct.activateInPlace(input.data());
            plan.activate(planned, input.data());
            ASSERT_EQ(direct.values, planned.values);
            ASSERT_EQ(direct.sums, planned.sums);
        }
    }
}

TEST(ForwardPlan, MatchesTheGenomesFeedForwardPass) { expectSamePasses(false); }

TEST(ForwardPlan, MatchesTheGenomesRecurrentPassAcrossSteps) { expectSamePasses(true); }

}  // namespace
}  // namespace morvane

// Tests of Beta's search: the strategy converging on simple functions in its
// full and separable forms, states that resume bit for bit from their
// bytes, refused bytes, and layouts that stay valid networks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "genome/network.hpp"
#include "network_fixtures.hpp"
#include "search_format1.hpp"
#include "search/beta_search.hpp"
#include "search/strategy.hpp"
#include "variation/mutation.hpp"

namespace morvane {
namespace {

using test_support::wiredNetwork;

// Sum of (i + 1)^2 * (x_i - 1)^2: optimum 0 at all ones, scales 1 .. n.
double ellipsoid(const double* x, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += (i + 1.0) * (i + 1.0) * (x[i] - 1.0) * (x[i] - 1.0);
    return sum;
}

double runStrategy(StrategyState& state, int generations) {
    double best = HUGE_VAL;
    for (int g = 0; g < generations; ++g) {
        const std::vector<double> samples = askStrategy(state);
        std::vector<double> losses(static_cast<std::size_t>(state.lambda));
        for (int i = 0; i < state.lambda; ++i) {
            losses[i] = ellipsoid(samples.data() + static_cast<std::size_t>(i) * state.dimension, state.dimension);
            best = std::min(best, losses[i]);
        }
        tellStrategy(state, losses);
    }
    return best;
}

struct Form {
    int dimension;
    bool separable;
    int generations;
};

class StrategyForms : public ::testing::TestWithParam<Form> {};

TEST_P(StrategyForms, ConvergesOnAnIllScaledFunction) {
    const Form form = GetParam();
    StrategyState state = initStrategy(std::vector<double>(form.dimension, -1.0), 0.5, 0, RandomStream(7),
                                       form.separable);
    EXPECT_EQ(state.lambda, defaultLambda(form.dimension));
    EXPECT_LT(runStrategy(state, form.generations), 1e-8);
    for (double m : state.mean) EXPECT_NEAR(m, 1.0, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Search, StrategyForms,
                         ::testing::Values(Form{2, false, 200}, Form{10, false, 600}, Form{10, true, 600},
                                           Form{40, true, 1500}));

TEST(Strategy, NanLossesRankLastAndStepsCrossZero) {
    StrategyState state = initStrategy({2.0, 2.0}, 0.3, 6, RandomStream(3), false);
    for (int g = 0; g < 150; ++g) {
        const std::vector<double> samples = askStrategy(state);
        std::vector<double> losses;
        for (int i = 0; i < state.lambda; ++i) {
            const double* x = samples.data() + 2 * i;
            // Undefined on half the samples; the optimum at (-1, -1) lies
            // across zero from the start.
            losses.push_back(i % 2 == 0 ? NAN : (x[0] + 1) * (x[0] + 1) + (x[1] + 1) * (x[1] + 1));
        }
        tellStrategy(state, losses);
    }
    EXPECT_NEAR(state.mean[0], -1.0, 1e-3);
    EXPECT_NEAR(state.mean[1], -1.0, 1e-3);
}

TEST(Strategy, ResumesBitForBitFromItsBytes) {
    for (bool separable : {false, true}) {
        StrategyState state = initStrategy(std::vector<double>(6, 0.0), 1.0, 0, RandomStream(11), separable);
        runStrategy(state, 9);
        StrategyState resumed = decodeStrategy(encodeStrategy(state));
        runStrategy(state, 5);
        runStrategy(resumed, 5);
        EXPECT_EQ(encodeStrategy(resumed), encodeStrategy(state));
    }
}

TEST(Strategy, RefusesBytesThatAreNoStrategy) {
    StrategyState state = initStrategy(std::vector<double>(3, 0.0), 1.0, 0, RandomStream(1), false);
    runStrategy(state, 2);
    const std::string bytes = encodeStrategy(state);
    for (std::size_t length : {std::size_t{0}, std::size_t{7}, bytes.size() / 2, bytes.size() - 1}) {
        EXPECT_THROW(decodeStrategy(bytes.substr(0, length)), std::invalid_argument) << length;
    }
    EXPECT_THROW(decodeStrategy(bytes + "x"), std::invalid_argument);
    std::string otherVersion = bytes;
    otherVersion[0] = 9;
    EXPECT_THROW(decodeStrategy(otherVersion), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The search

TEST(Search, ParametersAreNonInputBiasesThenWeights) {
    Network net = wiredNetwork(2, 1, 4, false, {{0, 2}, {1, 3}, {2, 3}});
    net.biases = {9.0, 9.0, 0.5, -0.5};
    EXPECT_EQ(parametersOf(net), (std::vector<double>{0.5, -0.5, 1.0, 2.0, 3.0}));
    const std::vector<double> changed{1.0, 2.0, 3.0, 4.0, 5.0};
    setParameters(net, changed.data());
    EXPECT_EQ(parametersOf(net), changed);
    EXPECT_EQ(net.biases[0], 9.0);
}

TEST(Search, ParametersLeaveBiasesOutWhenTheyAreHeld) {
    Network net = wiredNetwork(2, 1, 4, false, {{0, 2}, {1, 3}, {2, 3}});
    net.biases = {9.0, 9.0, 0.5, -0.5};
    EXPECT_EQ(parametersOf(net, false), (std::vector<double>{1.0, 2.0, 3.0}));
    const std::vector<double> changed{4.0, 5.0, 6.0};
    setParameters(net, changed.data(), false);
    EXPECT_EQ(parametersOf(net), (std::vector<double>{0.5, -0.5, 4.0, 5.0, 6.0}));
}

// Scores every candidate by a fixed function of its outputs on a few
// inputs, so that the search moves through several layouts.
std::vector<std::vector<double>> scoreAll(std::vector<Network>& candidates) {
    std::vector<std::vector<double>> rows;
    for (Network& candidate : candidates) {
        double loss = 0.0;
        for (double a : {0.0, 1.0}) {
            for (double b : {0.0, 1.0}) {
                candidate.clear();
                const double out = candidate.activate({a, b})[0];
                const double target = a != b ? 1.0 : 0.0;
                loss += (out - target) * (out - target);
            }
        }
        rows.push_back({loss, 0.0});
    }
    return rows;
}

void runSearch(SearchState& state, int generations, bool checkCandidates) {
    for (int g = 0; g < generations; ++g) {
        std::vector<Network> candidates = askSearch(state);
        for (const Network& candidate : candidates) {
            if (!checkCandidates) break;
            ASSERT_TRUE(Mutation::checkConnectivity(candidate));
            ASSERT_EQ(candidate.activations.back(), candidate.outputActivation);
        }
        tellSearch(state, candidates, scoreAll(candidates));
    }
}

Network startingNetwork(bool recurrent) {
    Network net = wiredNetwork(2, 1, 3, recurrent, {{0, 2}, {1, 2}});
    net.outputActivation = 0;
    net.pinOutputActivations();
    return net;
}

TEST(Search, LayoutsStayConnectedAndKeepTheirOutputActivation) {
    for (bool recurrent : {false, true}) {
        SearchState state = initSearch(startingNetwork(recurrent), BetaOptions{}, RandomStream(5));
        runSearch(state, 400, true);
        EXPECT_GT(state.layoutsTried, 3u);
        EXPECT_LT(state.bestRow[0], 0.25);
        EXPECT_TRUE(Mutation::checkConnectivity(state.best));
    }
}

TEST(Search, BestNeverGetsWorseAndCountsEvaluations) {
    SearchState state = initSearch(startingNetwork(false), BetaOptions{0.5, 5, true}, RandomStream(2));
    double previous = HUGE_VAL;
    for (int g = 0; g < 100; ++g) {
        runSearch(state, 1, false);
        EXPECT_LE(state.bestRow[0], previous);
        previous = state.bestRow[0];
    }
    EXPECT_EQ(state.evaluations % 5, 0u);
    EXPECT_GE(state.evaluations, 500u);
}

TEST(Search, FixedStructureKeepsTheLayout) {
    const Network start = startingNetwork(false);
    SearchState state = initSearch(start, BetaOptions{0.5, 0, false}, RandomStream(9));
    runSearch(state, 300, false);
    EXPECT_EQ(state.best.size, start.size);
    ASSERT_EQ(state.best.edges.size(), start.edges.size());
    for (std::size_t e = 0; e < start.edges.size(); ++e) {
        EXPECT_EQ(state.best.edges[e].from, start.edges[e].from);
        EXPECT_EQ(state.best.edges[e].to, start.edges[e].to);
    }
}

TEST(Search, ResumesBitForBitFromItsBytes) {
    SearchState state = initSearch(startingNetwork(true), BetaOptions{}, RandomStream(4));
    runSearch(state, 120, false);
    SearchState resumed = decodeSearch(encodeSearch(state));
    EXPECT_EQ(encodeSearch(resumed), encodeSearch(state));
    runSearch(state, 80, false);
    runSearch(resumed, 80, false);
    EXPECT_EQ(encodeSearch(resumed), encodeSearch(state));
    // Asked but not yet told: the pending samples travel too.
    std::vector<Network> asked = askSearch(state);
    SearchState midway = decodeSearch(encodeSearch(state));
    tellSearch(state, asked, scoreAll(asked));
    tellSearch(midway, asked, scoreAll(asked));
    EXPECT_EQ(encodeSearch(midway), encodeSearch(state));
}

// Every candidate scores the same: no layout ever improves on the first, so
// the search restarts.
std::vector<std::vector<double>> scoreFlat(std::vector<Network>& candidates) {
    return std::vector<std::vector<double>>(candidates.size(), std::vector<double>{1.0, 0.0});
}

void runUntil(SearchState& state, std::uint64_t layouts, std::vector<std::vector<double>> (*score)(std::vector<Network>&)) {
    for (int g = 0; g < 10000 && state.layoutsTried < layouts; ++g) {
        std::vector<Network> candidates = askSearch(state);
        tellSearch(state, candidates, score(candidates));
    }
    ASSERT_GE(state.layoutsTried, layouts);
}

TEST(Search, ARestartBeginsANewLineAndKeepsTheBestAsResult) {
    SearchState state = initSearch(startingNetwork(true), BetaOptions{}, RandomStream(6));
    runUntil(state, 1 + 4 + 1, scoreFlat);  // the first layout, four that fail, the restart
    const std::vector<double> bestBefore = parametersOf(state.best);
    EXPECT_EQ(state.populationFactor, 2);
    // The restart's first generation scores no better than the best, yet its
    // best becomes the network that later layouts change.
    std::vector<Network> candidates = askSearch(state);
    tellSearch(state, candidates, scoreFlat(candidates));
    EXPECT_EQ(parametersOf(state.best), bestBefore);
    EXPECT_NE(parametersOf(state.base), bestBefore);
    EXPECT_EQ(parametersOf(state.base).size(), parametersOf(state.layout).size());
    // That line, like the rest of the search, travels in the bytes.
    SearchState resumed = decodeSearch(encodeSearch(state));
    runUntil(state, state.layoutsTried + 2, scoreFlat);
    runUntil(resumed, resumed.layoutsTried + 2, scoreFlat);
    EXPECT_EQ(encodeSearch(resumed), encodeSearch(state));
}

TEST(Search, AChangedLayoutRefinesItsBaseInsteadOfScatteringIt) {
    // The first layout converges on XOR's best fit; the next layout's first
    // samples must stay about as good, not start over.
    SearchState state = initSearch(startingNetwork(false), BetaOptions{}, RandomStream(3));
    runUntil(state, 2, scoreAll);
    const double base = state.baseRow[0];
    std::vector<Network> candidates = askSearch(state);
    std::vector<std::vector<double>> rows = scoreAll(candidates);
    double worst = 0.0;
    for (const auto& row : rows) worst = std::max(worst, row[0]);
    EXPECT_LT(worst, base + 0.1) << "base " << base;
}

// Equal losses: the weight decay prefers the network with smaller weights,
// while the score rows it keeps hold the plain loss.
TEST(Search, WeightDecayRanksByThePenalisedLossAndKeepsThePlainOne) {
    BetaOptions options;
    options.weightDecay = 0.5;
    SearchState state = initSearch(startingNetwork(false), options, RandomStream(3));
    std::vector<Network> candidates = askSearch(state);
    std::vector<std::vector<double>> rows(candidates.size(), std::vector<double>{1.0});
    double smallest = HUGE_VAL;
    std::size_t expected = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        double squares = 0.0;
        for (const Edge& edge : candidates[i].edges) squares += edge.weight * edge.weight;
        if (squares < smallest) smallest = squares, expected = i;
    }
    ASSERT_NE(expected, 0u);  // the first would win every tie without the decay
    tellSearch(state, candidates, rows);
    EXPECT_EQ(parametersOf(state.best), parametersOf(candidates[expected]));
    EXPECT_EQ(state.bestRow, std::vector<double>{1.0});
    EXPECT_DOUBLE_EQ(rankedLoss(state, state.best, state.bestRow), 1.0 + 0.5 * smallest);
}

TEST(Search, WeightDecayTravelsInTheBytes) {
    BetaOptions options;
    options.weightDecay = 0.25;
    SearchState state = initSearch(startingNetwork(false), options, RandomStream(6));
    runSearch(state, 20, false);
    EXPECT_EQ(decodeSearch(encodeSearch(state)).options.weightDecay, 0.25);

    for (double bad : {-1.0, HUGE_VAL, std::nan("")}) {
        state.options.weightDecay = bad;
        EXPECT_THROW(decodeSearch(encodeSearch(state)), std::invalid_argument) << bad;
    }
}

TEST(Search, TheAutomaticStepTravelsAsZeroAndBadStepsAreRefused) {
    SearchState state = initSearch(startingNetwork(true), BetaOptions{}, RandomStream(6));
    EXPECT_EQ(state.strategy.sigma, RECURRENT_FIRST_STEP);
    runSearch(state, 20, false);
    EXPECT_EQ(decodeSearch(encodeSearch(state)).options.stepSize, 0.0);
    EXPECT_EQ(initSearch(startingNetwork(false), BetaOptions{}, RandomStream(6)).strategy.sigma,
              FEED_FORWARD_FIRST_STEP);

    for (double bad : {-1.0, HUGE_VAL, std::nan("")}) {
        state.options.stepSize = bad;
        EXPECT_THROW(decodeSearch(encodeSearch(state)), std::invalid_argument) << bad;
    }
}

// XOR is hard without biases (a network of odd nodes answers (0, 0) with
// 0.5), so layouts keep failing and the search restarts with fresh weights
// too.
TEST(Search, HeldBiasesStayZeroThroughLayoutsRestartsAndBytes) {
    BetaOptions options;
    options.biases = false;
    for (bool recurrent : {false, true}) {
        Network start = startingNetwork(recurrent);
        start.biases = {0.25, 0.25, 0.75};
        SearchState state = initSearch(start, options, RandomStream(5));
        for (int g = 0; g < 400; ++g) {
            std::vector<Network> candidates = askSearch(state);
            ASSERT_EQ(static_cast<std::size_t>(state.strategy.dimension), state.layout.edges.size());
            for (const Network& candidate : candidates) {
                for (int i = candidate.inputs; i < candidate.size; ++i) ASSERT_EQ(candidate.biases[i], 0.0);
            }
            tellSearch(state, candidates, scoreAll(candidates));
        }
        EXPECT_GT(state.layoutsTried, 3u) << recurrent;
        EXPECT_GT(state.populationFactor, 1) << recurrent;
        const SearchState resumed = decodeSearch(encodeSearch(state));
        EXPECT_FALSE(resumed.options.biases);
        EXPECT_EQ(encodeSearch(resumed), encodeSearch(state));
    }
}

TEST(Search, SecondVersionBytesTuneBiases) {
    SearchState state = initSearch(startingNetwork(false), BetaOptions{}, RandomStream(3));
    runSearch(state, 30, false);
    const std::string bytes = encodeSearch(state);
    // The second version had no flag after the weight decay, the fifth
    // 8-byte field.
    std::string second = bytes.substr(0, 40) + bytes.substr(48);
    second[0] = 2;
    const SearchState decoded = decodeSearch(second);
    EXPECT_TRUE(decoded.options.biases);
    EXPECT_EQ(encodeSearch(decoded), bytes);
}

TEST(Search, FirstVersionBytesCarryOnWithTheBestAsBase) {
    SearchState state = decodeSearch(testdata::searchFormat1());
    EXPECT_EQ(state.evaluations, 140u);
    EXPECT_EQ(state.options.weightDecay, 0.0);
    EXPECT_EQ(parametersOf(state.base), parametersOf(state.best));
    EXPECT_EQ(state.baseRow, state.bestRow);
    EXPECT_EQ(state.baseStep, state.options.stepSize);

    runSearch(state, 200, false);
    EXPECT_GT(state.layoutsTried, 1u);
    const std::string bytes = encodeSearch(state);
    EXPECT_EQ(encodeSearch(decodeSearch(bytes)), bytes);
}

TEST(Search, RefusesDamagedBytes) {
    SearchState state = initSearch(startingNetwork(false), BetaOptions{}, RandomStream(4));
    runSearch(state, 10, false);
    const std::string bytes = encodeSearch(state);
    for (std::size_t length : {std::size_t{3}, bytes.size() / 3, bytes.size() - 8}) {
        EXPECT_THROW(decodeSearch(bytes.substr(0, length)), std::invalid_argument) << length;
    }
    // Fields that later steps and population sizes derive from.
    for (double step : {-1.0, HUGE_VAL, std::nan("")}) {
        SearchState damaged = state;
        damaged.baseStep = step;
        EXPECT_THROW(decodeSearch(encodeSearch(damaged)), std::invalid_argument) << step;
    }
    for (int factor : {0, -2, 128}) {
        SearchState damaged = state;
        damaged.populationFactor = factor;
        EXPECT_THROW(decodeSearch(encodeSearch(damaged)), std::invalid_argument) << factor;
    }
}

}  // namespace
}  // namespace morvane

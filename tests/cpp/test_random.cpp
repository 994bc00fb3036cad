// Tests of the variation subsystem's random draws: ranges, distributions,
// and that no two processes or threads share a stream.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <set>

#include "variation/random.hpp"

namespace morvane {
namespace {

constexpr int TRIALS = 20000;

struct Moments {
    double mean;
    double variance;
};

template <typename Draw>
Moments momentsOf(Draw draw) {
    double sum = 0.0;
    double squares = 0.0;
    for (int i = 0; i < TRIALS; ++i) {
        const double x = draw();
        sum += x;
        squares += x * x;
    }
    const double mean = sum / TRIALS;
    return {mean, squares / TRIALS - mean * mean};
}

TEST(UniformDraw, StaysInUnitIntervalAndFillsItEvenly) {
    std::array<int, 10> bins{};
    double sum = 0.0;
    for (int i = 0; i < TRIALS; ++i) {
        const double u = uniformDraw();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        sum += u;
        ++bins[static_cast<std::size_t>(u * 10.0)];
    }
    // Five standard deviations of the mean of a uniform variable.
    EXPECT_NEAR(sum / TRIALS, 0.5, 5.0 * std::sqrt(1.0 / 12.0 / TRIALS));
    const double binSigma = std::sqrt(TRIALS * 0.1 * 0.9);
    for (int count : bins) EXPECT_NEAR(count, TRIALS * 0.1, 5.0 * binSigma);
}

TEST(UniformDraw, ConsecutiveDrawsDiffer) {
    std::set<double> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(uniformDraw());
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(NormalDraw, ZeroSigmaGivesExactlyPositiveZero) {
    for (int i = 0; i < 100; ++i) {
        const double x = normalDraw(0.0);
        ASSERT_EQ(x, 0.0);
        ASSERT_FALSE(std::signbit(x));
    }
}

// A NaN value perturbed in proportion to itself stays NaN; the standard
// distribution must not be asked for a NaN spread.
TEST(NormalDraw, NaNSigmaGivesNaN) { EXPECT_TRUE(std::isnan(normalDraw(std::nan("")))); }

class NormalDrawSpread : public ::testing::TestWithParam<double> {};

TEST_P(NormalDrawSpread, HasZeroMeanAndTheGivenStandardDeviation) {
    const double sigma = GetParam();
    const Moments moments = momentsOf([sigma] { return normalDraw(sigma); });
    const double variance = sigma * sigma;
    EXPECT_NEAR(moments.mean, 0.0, 5.0 * sigma / std::sqrt(TRIALS));
    // The sample variance of a normal variable has standard deviation
    // sigma^2 * sqrt(2 / N).
    EXPECT_NEAR(moments.variance, variance, 5.0 * variance * std::sqrt(2.0 / TRIALS));
}

INSTANTIATE_TEST_SUITE_P(Sigmas, NormalDrawSpread, ::testing::Values(1.0, 0.2, 3.5));

TEST(RandomIndex, StaysInRangeAndReachesEveryIndex) {
    EXPECT_EQ(randomIndex(1), 0);
    std::array<int, 7> hits{};
    for (int i = 0; i < 2000; ++i) {
        const int k = randomIndex(7);
        ASSERT_GE(k, 0);
        ASSERT_LT(k, 7);
        ++hits[static_cast<std::size_t>(k)];
    }
    for (int count : hits) EXPECT_GT(count, 0);
}

TEST(FreshEngine, TwoEnginesStartDifferently) {
    std::mt19937 first = freshEngine();
    std::mt19937 second = freshEngine();
    // Equal only if the random device gave the same 32-bit seed twice.
    EXPECT_NE(first, second);
}

// Reads the draws a forked child makes, sent back through a pipe.
std::array<double, 4> drawsOfForkedChild() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::array<double, 4> draws{uniformDraw(), uniformDraw(), normalDraw(1.0), normalDraw(1.0)};
        const ssize_t written = write(fds[1], draws.data(), sizeof draws);
        _exit(written == static_cast<ssize_t>(sizeof draws) ? 0 : 1);
    }
    close(fds[1]);
    std::array<double, 4> draws{};
    EXPECT_EQ(read(fds[0], draws.data(), sizeof draws), static_cast<ssize_t>(sizeof draws));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return draws;
}

TEST(DrawStreams, ForkedChildrenDoNotRepeatTheParentsStream) {
    // Make sure the parent's engine exists before the fork.
    uniformDraw();
    const std::array<double, 4> firstChild = drawsOfForkedChild();
    const std::array<double, 4> secondChild = drawsOfForkedChild();
    const std::array<double, 4> parent{uniformDraw(), uniformDraw(), normalDraw(1.0), normalDraw(1.0)};
    EXPECT_NE(firstChild, parent);
    EXPECT_NE(secondChild, parent);
    EXPECT_NE(firstChild, secondChild);
}

}  // namespace
}  // namespace morvane

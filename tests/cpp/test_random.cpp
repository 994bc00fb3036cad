// Tests of the random streams and the variation subsystem's draws: the
// generator against its reference, ranges and distributions, stream
// derivation and seeding, and that no two processes share a stream.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <set>
#include <vector>

#include "numpy/random/bitgen.h"
#include "variation/random.hpp"

extern "C" std::uint64_t random_interval(bitgen_t* bitgen_state, std::uint64_t max);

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

// The reference implementation's first outputs from the state {1, 2, 3, 4}.
TEST(RandomStream, MatchesTheReferenceGenerator) {
    RandomStream stream;
    stream.s[0] = 1;
    stream.s[1] = 2;
    stream.s[2] = 3;
    stream.s[3] = 4;
    const std::vector<std::uint64_t> expected{41943041ULL, 58720359ULL, 3588806011781223ULL, 3591011842654386ULL,
                                              9228616714210784205ULL, 9973669472204895162ULL};
    for (std::uint64_t value : expected) EXPECT_EQ(stream(), value);
}

TEST(RandomStream, SeedingFollowsSplitMix64) {
    // SplitMix64 from state 0 gives 0xe220a8397b1dcdaf first.
    EXPECT_EQ(RandomStream(0).s[0], 0xe220a8397b1dcdafULL);
    EXPECT_EQ(RandomStream(7), RandomStream(7));
    EXPECT_NE(RandomStream(7), RandomStream(8));
}

TEST(RandomStream, BelowIsUnbiasedOverANonPowerOfTwo) {
    RandomStream stream(42);
    std::array<int, 3> hits{};
    constexpr int draws = 30000;
    for (int i = 0; i < draws; ++i) ++hits[static_cast<std::size_t>(stream.below(3))];
    const double sigma = std::sqrt(draws * (1.0 / 3.0) * (2.0 / 3.0));
    for (int count : hits) EXPECT_NEAR(count, draws / 3.0, 5.0 * sigma);
    EXPECT_EQ(stream.below(1), 0u);
}

// below() repeats NumPy's bounded draw: the same values from the same bits,
// and the same number of steps taken, on both sides of the 32-bit switch.
TEST(RandomStream, BelowDrawsAsNumPysMaskedRejection) {
    auto next64 = [](void* stream) -> std::uint64_t { return (*static_cast<RandomStream*>(stream))(); };
    auto next32 = [](void* stream) -> std::uint32_t {
        return static_cast<std::uint32_t>((*static_cast<RandomStream*>(stream))() >> 32);
    };
    auto nextDouble = [](void* stream) { return static_cast<RandomStream*>(stream)->uniform(); };
    const std::uint64_t sizes[] = {1, 2, 3, 5, 8, 9, 1000, (1ULL << 31) + 1, (1ULL << 32) - 1, 1ULL << 32,
                                   (1ULL << 32) + 1, (1ULL << 32) + 2, (1ULL << 40) + 3, (1ULL << 63) + 5,
                                   ~std::uint64_t{0}};
    for (std::uint64_t n : sizes) {
        RandomStream ours(n);
        RandomStream numpys(n);
        bitgen_t bits{&numpys, next64, next32, nextDouble, next64};
        for (int k = 0; k < 300; ++k) ASSERT_EQ(ours.below(n), random_interval(&bits, n - 1)) << n;
        EXPECT_EQ(ours, numpys) << n;
    }
}

TEST(RandomStream, ShuffleIsAPermutationAndReachesEveryOrder) {
    RandomStream stream(3);
    std::set<std::vector<int>> orders;
    for (int i = 0; i < 600; ++i) {
        std::vector<int> items{0, 1, 2};
        shuffleWith(stream, items);
        orders.insert(items);
    }
    EXPECT_EQ(orders.size(), 6u);
}

TEST(DerivedStreams, DependOnEveryCoordinate) {
    const RandomStream base = derivedStream(1, 2, 3, StreamPurpose::Pair);
    EXPECT_EQ(derivedStream(1, 2, 3, StreamPurpose::Pair), base);
    EXPECT_NE(derivedStream(9, 2, 3, StreamPurpose::Pair), base);
    EXPECT_NE(derivedStream(1, 9, 3, StreamPurpose::Pair), base);
    EXPECT_NE(derivedStream(1, 2, 9, StreamPurpose::Pair), base);
    EXPECT_NE(derivedStream(1, 2, 3, StreamPurpose::ChildMutation), base);
    // Swapped coordinates are different positions.
    EXPECT_NE(derivedStream(1, 3, 2, StreamPurpose::Pair), base);
}

TEST(StreamScope, DrawsComeFromTheScopedStreamAndNestingRestores) {
    RandomStream outer(11);
    RandomStream inner(12);
    RandomStream outerTwin = outer;
    RandomStream innerTwin = inner;
    {
        StreamScope outerScope(outer);
        EXPECT_EQ(uniformDraw(), outerTwin.uniform());
        {
            StreamScope innerScope(inner);
            EXPECT_EQ(randomIndex(1000), static_cast<int>(innerTwin.below(1000)));
        }
        EXPECT_EQ(normalDraw(2.0), outerTwin.normal() * 2.0);
    }
    EXPECT_EQ(outer, outerTwin);
    EXPECT_EQ(inner, innerTwin);
}

TEST(ProcessMaster, EqualSeedsGiveEqualRunKeysAndLongerSeedsDiffer) {
    seedMaster({5});
    const std::uint64_t first = nextRunKey();
    const std::uint64_t second = nextRunKey();
    seedMaster({5});
    EXPECT_EQ(nextRunKey(), first);
    EXPECT_EQ(nextRunKey(), second);
    seedMaster({5, 0});
    EXPECT_NE(nextRunKey(), first);
    seedMaster({6});
    EXPECT_NE(nextRunKey(), first);
    seedMasterFromEntropy();
}

TEST(ProcessMaster, ThreadStreamsFollowAReseed) {
    seedMaster({77});
    const double a = uniformDraw();
    seedMaster({77});
    EXPECT_EQ(uniformDraw(), a);
    seedMasterFromEntropy();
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

class ForkedChildren : public ::testing::TestWithParam<bool> {};

// Seeded or not, a child never repeats its parent's or a sibling's draws.
// After a seed the children's streams repeat with the same seed.
TEST_P(ForkedChildren, DoNotRepeatTheParentsStream) {
    const bool seeded = GetParam();
    if (seeded) seedMaster({123});
    // Make sure the parent's stream exists before the fork.
    uniformDraw();
    const std::array<double, 4> firstChild = drawsOfForkedChild();
    const std::array<double, 4> secondChild = drawsOfForkedChild();
    const std::array<double, 4> parent{uniformDraw(), uniformDraw(), normalDraw(1.0), normalDraw(1.0)};
    EXPECT_NE(firstChild, parent);
    EXPECT_NE(secondChild, parent);
    EXPECT_NE(firstChild, secondChild);
    if (seeded) {
        seedMaster({123});
        uniformDraw();
        EXPECT_EQ(drawsOfForkedChild(), firstChild);
        seedMasterFromEntropy();
    }
}

INSTANTIATE_TEST_SUITE_P(SeededOrNot, ForkedChildren, ::testing::Bool());

}  // namespace
}  // namespace morvane

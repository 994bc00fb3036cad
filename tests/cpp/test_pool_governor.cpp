// The pool's judgement of whether its workers pay, fed with made-up
// measurements at made-up times: it must not be swayed by one loop, must
// follow the better way once both are known, and must try the losing way
// again as the machine's load may change.
#include <gtest/gtest.h>

#include <chrono>

#include "training/pool_governor.hpp"

namespace morvane {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr double LOOP_NANOSECONDS = 250'000.0;

// Records `loops` loops of 250 µs each at `rate` processor time per wall
// time, one every 300 µs from `now`, and returns the time after them.
PoolClock::time_point feed(PoolGovernor& governor, bool withWorkers, double rate, int loops,
                           PoolClock::time_point now) {
    for (int k = 0; k < loops; ++k) {
        EXPECT_EQ(governor.offer(now), withWorkers) << "loop " << k;
        EXPECT_TRUE(governor.measures()) << "a trial is always measured";
        now += microseconds(250);
        governor.record(withWorkers, rate * LOOP_NANOSECONDS, LOOP_NANOSECONDS, now);
        governor.loopEnded(now);
        now += microseconds(50);
    }
    return now;
}

TEST(PoolGovernor, OneSlowFirstLoopWithWorkersDoesNotCondemnThem) {
    PoolGovernor governor;
    PoolClock::time_point now{milliseconds(1)};
    // The first loop's worker has just been started: it adds nothing.
    now = feed(governor, true, 1.0, 1, now);
    now = feed(governor, true, 1.9, 3, now);
    now = feed(governor, false, 1.0, 4, now);
    EXPECT_TRUE(governor.workersWin());
    EXPECT_TRUE(governor.offer(now));
}

TEST(PoolGovernor, WorkersThatGainNothingAreLeftOutThenTriedAgainLater) {
    PoolGovernor governor;
    PoolClock::time_point now{milliseconds(1)};
    now = feed(governor, true, 1.05, 4, now);
    now = feed(governor, false, 1.0, 4, now);
    ASSERT_FALSE(governor.workersWin());
    const PoolClock::time_point lost = now;
    while (now < lost + milliseconds(19)) {
        EXPECT_FALSE(governor.offer(now));
        now += microseconds(300);
    }
    now = lost + milliseconds(21);
    EXPECT_TRUE(governor.offer(now)) << "the workers are tried again";
    // The machine has freed up: the trial wins them back.
    now += microseconds(250);
    governor.record(true, 1.95 * 8 * LOOP_NANOSECONDS, 8 * LOOP_NANOSECONDS, now);
    EXPECT_TRUE(governor.workersWin());
    EXPECT_TRUE(governor.offer(now + microseconds(50)));
}

TEST(PoolGovernor, MeasuresOneLongLoopInFourOnceBothWaysAreKnown) {
    PoolGovernor governor;
    PoolClock::time_point now{milliseconds(1)};
    now = feed(governor, true, 1.8, 4, now);
    now = feed(governor, false, 1.0, 4, now);
    int measured = 0;
    for (int k = 0; k < 40; ++k) {
        ASSERT_TRUE(governor.offer(now));
        measured += governor.measures() ? 1 : 0;
        now += microseconds(300);
        governor.loopEnded(now);
    }
    EXPECT_EQ(measured, 10);
}

}  // namespace
}  // namespace morvane

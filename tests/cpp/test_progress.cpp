// Progress lines: duration formatting and the exact text of the lines,
// read back from file descriptor 1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "training/progress.hpp"

namespace morvane {
namespace {

using Clock = std::chrono::steady_clock;

struct DurationCase {
    double ms;
    const char* text;
};

class MillisecondsToString : public ::testing::TestWithParam<DurationCase> {};

TEST_P(MillisecondsToString, Formats) { EXPECT_EQ(millisecondsToString(GetParam().ms), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Table, MillisecondsToString,
                         ::testing::Values(DurationCase{0, "0ms"}, DurationCase{999.9, "999ms"},
                                           DurationCase{1000, "1s"}, DurationCase{7500, "7s"},
                                           DurationCase{59999.9, "59s"}, DurationCase{60000, "1:00"},
                                           DurationCase{61000, "1:01"}, DurationCase{125000, "2:05"},
                                           DurationCase{600000, "10:00"}, DurationCase{3599999, "59:59"},
                                           DurationCase{3600000, "1:00:00"}, DurationCase{3605000, "1:00:05"},
                                           DurationCase{3725000, "1:02:05"},
                                           DurationCase{36000000, "10:00:00"}));

// Runs `print` with standard output sent to a temporary file and returns
// what was written.
std::string captureStdout(const std::function<void()>& print) {
    std::fflush(stdout);
    char path[] = "/tmp/morvane_progress_XXXXXX";
    const int file = mkstemp(path);
    EXPECT_GE(file, 0);
    const int saved = dup(1);
    dup2(file, 1);
    print();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path);
    return text.str();
}

// A start time `ms` milliseconds ago.  The durations tested below stay in
// one printed value for hundreds of milliseconds of scheduling delay.
Clock::time_point agoMs(double ms) {
    return Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
}

TEST(PrintUpdate, SingleBatchVerboseOneHasFullBarAndTimePerStep) {
    const std::string line = captureStdout(
        [] { printUpdate(1, {}, 0, {0}, agoMs(7200), 0, 10, 0, 1, {0.5}, false, {}); });
    EXPECT_EQ(line, "\rEpoch 1/10 - 1/1 [==============================] - 7s 7s/step - loss: 0.500000\n");
}

TEST(PrintUpdate, SubMillisecondPrecisionExampleOfSingleBatch) {
    // 523.4 ms elapsed gives "523ms"; a slow scheduler may add a little.
    const std::string line = captureStdout(
        [] { printUpdate(1, {}, 0, {0}, agoMs(523.4), 0, 10, 0, 1, {0.5}, false, {}); });
    const std::string head = "\rEpoch 1/10 - 1/1 [==============================] - 5";
    ASSERT_EQ(line.substr(0, head.size()), head);
    EXPECT_NE(line.find("ms/step - loss: 0.500000\n"), std::string::npos);
}

TEST(PrintUpdate, IntermediateBatchShowsEtaStarAndNoNewline) {
    // 10 s for the first of 4 batches leaves 30 s.
    const std::string line = captureStdout(
        [] { printUpdate(1, {}, 0, {0}, agoMs(10000), 0, 10, 0, 4, {2.0}, false, {}); });
    EXPECT_EQ(line, "\rEpoch 1/10 - 1/4 [========>.....................] - ETA: 30s - loss*: 2.000000");
}

TEST(PrintUpdate, VerboseTwoPrintsOnlyTheLastBatchWithValidationAndSize) {
    const Clock::time_point start = agoMs(7200);
    const std::string early = captureStdout(
        [&] { printUpdate(2, {0}, 9, {0, 1}, start, 1, 5, 1, 3, {2.0, 1.0}, false, {}); });
    EXPECT_EQ(early, "");
    const std::string line = captureStdout(
        [&] { printUpdate(2, {0}, 9, {0, 1}, start, 1, 5, 2, 3, {3.0, 1.5}, true, {0.25, 0.125}); });
    EXPECT_EQ(line,
              "\rEpoch 2/5 - 7s - loss*: 1.000000 - mae*: 0.500000 - val_loss: 0.250000 - val_mae: 0.125000 - "
              "size: 9\n");
}

TEST(PrintUpdate, VerboseZeroIsSilent) {
    EXPECT_EQ(captureStdout([] { printUpdate(0, {0}, 3, {0}, Clock::now(), 0, 1, 0, 1, {1.0}, true, {1.0}); }), "");
}

TEST(PrintUpdate, OtherVerboseValuesPrintEveryBatchWithoutBar) {
    const Clock::time_point start = agoMs(10000);
    EXPECT_EQ(captureStdout([&] { printUpdate(3, {}, 0, {0}, start, 0, 1, 0, 4, {-0.5}, false, {}); }),
              "\rEpoch 1/1 - ETA: 30s - loss*: -0.500000");
    EXPECT_EQ(captureStdout([&] { printUpdate(-1, {}, 0, {0}, agoMs(7200), 0, 1, 3, 4, {-2.0}, false, {}); }),
              "\rEpoch 1/1 - 7s - loss*: -0.500000\n");
}

TEST(PrintUpdate, BarAdvancesWithBatches) {
    const std::string line = captureStdout(
        [] { printUpdate(1, {}, 0, {0}, agoMs(10000), 0, 1, 1, 3, {2.0}, false, {}); });
    // p = 2/3: twenty "=" then the arrow.
    EXPECT_NE(line.find("2/3 [====================>.........]"), std::string::npos) << line;
}

TEST(PrintUpdateFunc, LineWithAndWithoutExtras) {
    const Clock::time_point start = agoMs(7200);
    EXPECT_EQ(captureStdout([&] { printUpdate_func(1, {}, 5, start, 0, 3, 0.25, false, 0.0); }),
              "\rEpoch 1/3 - 7s - loss: 0.250000\n");
    EXPECT_EQ(captureStdout([&] { printUpdate_func(2, {0}, 5, start, 2, 3, 0.25, true, -1.5); }),
              "\rEpoch 3/3 - 7s - loss: 0.250000 - val_loss: -1.500000 - size: 5\n");
    EXPECT_EQ(captureStdout([&] { printUpdate_func(0, {0}, 5, start, 2, 3, 0.25, true, -1.5); }), "");
}

}  // namespace
}  // namespace morvane

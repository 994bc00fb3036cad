// The reordering between row-major samples and the kernels' node-major rows:
// every value lands where a plain loop puts it, whatever the counts of lanes
// and values left over beyond whole tiles of four, and from data that are not
// aligned to doubles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "training/lane_transpose.hpp"

namespace morvane {
namespace {

struct Shape {
    std::size_t lanes;
    std::int64_t values;
};

class LaneTranspose : public ::testing::TestWithParam<Shape> {};

TEST_P(LaneTranspose, GatherPutsEveryValueOfEveryLaneInItsRow) {
    const auto [lanes, values] = GetParam();
    // Samples one double apart more than their values, from an odd byte.
    const std::int64_t laneStride = (values + 1) * static_cast<std::int64_t>(sizeof(double));
    std::vector<char> bytes(static_cast<std::size_t>(laneStride) * lanes + 1);
    const char* first = bytes.data() + 1;
    for (std::size_t b = 0; b < lanes; ++b) {
        for (std::int64_t i = 0; i < values; ++i) {
            const double value = static_cast<double>(b) * 1000.0 + static_cast<double>(i);
            std::memcpy(bytes.data() + 1 + b * laneStride + i * 8, &value, sizeof value);
        }
    }
    const std::size_t rowStride = lanes + 3;
    std::vector<double> rows(static_cast<std::size_t>(values) * rowStride, -1.0);
    gatherRows(first, laneStride, sizeof(double), values, lanes, rows.data(), rowStride);
    for (std::int64_t i = 0; i < values; ++i) {
        for (std::size_t b = 0; b < rowStride; ++b) {
            const double expected = b < lanes ? static_cast<double>(b) * 1000.0 + static_cast<double>(i) : -1.0;
            ASSERT_EQ(rows[static_cast<std::size_t>(i) * rowStride + b], expected) << "value " << i << " lane " << b;
        }
    }
}

TEST_P(LaneTranspose, ScatterWritesEachLanesValuesTogetherAndNothingElse) {
    const auto [lanes, count] = GetParam();
    std::vector<std::vector<double>> rowData(static_cast<std::size_t>(count), std::vector<double>(lanes));
    std::vector<const double*> rows;
    for (std::int64_t o = 0; o < count; ++o) {
        for (std::size_t b = 0; b < lanes; ++b) rowData[o][b] = static_cast<double>(b) * 1000.0 + static_cast<double>(o);
        rows.push_back(rowData[o].data());
    }
    // Room between the lanes, as a recurrent pass leaves for later samples.
    const std::size_t laneStride = static_cast<std::size_t>(count) + 2;
    std::vector<double> out(laneStride * lanes, -1.0);
    scatterRows(rows.data(), count, lanes, out.data(), laneStride);
    for (std::size_t b = 0; b < lanes; ++b) {
        for (std::size_t o = 0; o < laneStride; ++o) {
            const double expected =
                o < static_cast<std::size_t>(count) ? static_cast<double>(b) * 1000.0 + static_cast<double>(o) : -1.0;
            ASSERT_EQ(out[b * laneStride + o], expected) << "lane " << b << " value " << o;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LaneTranspose,
                         ::testing::Values(Shape{1, 1}, Shape{3, 5}, Shape{4, 4}, Shape{8, 20}, Shape{37, 7},
                                           Shape{256, 10}),
                         [](const auto& info) {
                             return std::to_string(info.param.lanes) + "x" + std::to_string(info.param.values);
                         });

// The streamed copy starts at every offset from a 32-byte boundary, so that
// the part before the first whole vector and the part after the last one
// are both exercised, and must leave the values around it alone.
TEST(CopyPastCaches, CopiesExactlyTheGivenValuesFromAnyStart) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t count : {0, 1, 3, 4, 5, 9, 64, 1001}) {
            std::vector<double> from(count);
            for (std::size_t i = 0; i < count; ++i) from[i] = static_cast<double>(i) + 0.5;
            alignas(32) static double to[1100];
            std::fill(std::begin(to), std::end(to), -1.0);
            copyPastCaches(from.data(), to + offset, count);
            for (std::size_t i = 0; i < 1100; ++i) {
                const bool copied = i >= offset && i < offset + count;
                ASSERT_EQ(to[i], copied ? from[i - offset] : -1.0) << "offset " << offset << " count " << count << " at " << i;
            }
        }
    }
}

}  // namespace
}  // namespace morvane

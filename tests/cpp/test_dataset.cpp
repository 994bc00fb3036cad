// Reordering the series of a Dataset in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "training/dataset.hpp"

namespace morvane {
namespace {

// Series k holds the single value k (and a second sample, so that whole
// series are seen to move).
Dataset numbered(int count) {
    Dataset data;
    for (int k = 0; k < count; ++k) data.push_back({{double(k)}, {double(k) + 0.5}});
    return data;
}

void expectMoved(const Dataset& result, const std::vector<int>& order) {
    ASSERT_EQ(result.size(), order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Series& moved = result[static_cast<std::size_t>(order[k])];
        EXPECT_EQ(moved, (Series{{double(k)}, {double(k) + 0.5}})) << "series " << k;
    }
}

class ReorderSeries : public ::testing::TestWithParam<std::vector<int>> {};

TEST_P(ReorderSeries, MovesSeriesKToOrderK) {
    const std::vector<int>& order = GetParam();
    Dataset data = numbered(static_cast<int>(order.size()));
    reorderSeries(data, order);
    expectMoved(data, order);
}

INSTANTIATE_TEST_SUITE_P(Permutations, ReorderSeries,
                         ::testing::Values(std::vector<int>{}, std::vector<int>{0}, std::vector<int>{0, 1, 2},
                                           std::vector<int>{1, 0}, std::vector<int>{1, 2, 0},
                                           std::vector<int>{2, 0, 1}, std::vector<int>{3, 2, 1, 0},
                                           std::vector<int>{1, 0, 3, 4, 2, 5},
                                           std::vector<int>{4, 0, 5, 1, 3, 2}));

TEST(ReorderSeriesRandom, ManyRandomPermutations) {
    std::mt19937 engine(12345);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<int> order(static_cast<std::size_t>(trial % 17));
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), engine);
        Dataset data = numbered(static_cast<int>(order.size()));
        reorderSeries(data, order);
        expectMoved(data, order);
    }
}

TEST(ReorderSeriesRandom, SwapsBuffersInsteadOfCopyingValues) {
    Dataset data = numbered(3);
    const double* firstSeriesValues = data[0][0].data();
    reorderSeries(data, {2, 0, 1});
    EXPECT_EQ(data[2][0].data(), firstSeriesValues);
}

}  // namespace
}  // namespace morvane

// The dataset evolution loop's bookkeeping: batches, signal polls, the
// early stop and the per-epoch records.
#include <gtest/gtest.h>

#include <vector>

#include "genome/network.hpp"
#include "training/evolution.hpp"

namespace morvane {
namespace {

TEST(BatchCount, RoundsUp) {
    EXPECT_EQ(batchCount(100, 30), 4);
    EXPECT_EQ(batchCount(100, 10), 10);
    EXPECT_EQ(batchCount(100, 100), 1);
    EXPECT_EQ(batchCount(100, 500), 1);
    EXPECT_EQ(batchCount(1, 1), 1);
    EXPECT_EQ(batchCount(16777217, 1), 16777217);
    EXPECT_EQ(batchCount(2147483647, 2147483647), 1);
}

TEST(ResolveBatchSize, MinusOneMeansEverySeries) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(resolveBatchSize(-1, 100), 100);
    EXPECT_EQ(resolveBatchSize(10, 100), 10);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    EXPECT_EQ(resolveBatchSize(9, 100), 9);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind("WARNING! The batch size is less than 10% the", 0), 0u);
}

// Two inputs fully wired to one output.
Network smallNetwork() {
    Network network(2, 1, false);
    network.initializeWeights();
    return network;
}

TrainingData tenSeries() {
    TrainingData data;
    for (int s = 0; s < 10; ++s) {
        data.x.push_back({{0.1 * s, -0.1 * s}});
        data.y.push_back({{0.05 * s}});
    }
    return data;
}

EvolutionSettings settings(int batchSize, int epochs) {
    EvolutionSettings result;
    result.populationSize = 4;
    result.batchSize = batchSize;
    result.epochs = epochs;
    result.verbose = 0;
    result.ids = {0, 1};
    return result;
}

TEST(EvolveOnDataset, PollsAtTheStartOfEveryBatch) {
    TrainingData data = tenSeries();
    int polls = 0;
    std::vector<EpochRecord> history;
    const auto best = evolveOnDataset(smallNetwork(), data, settings(3, 2), [&] { return ++polls > 0; }, history);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(polls, 8);
    ASSERT_EQ(history.size(), 2u);
    for (const EpochRecord& record : history) {
        EXPECT_EQ(record.values.size(), 2u);
        EXPECT_TRUE(record.validation.empty());
        EXPECT_GE(record.size, 3);
    }
    EXPECT_EQ(history.back().size, best->size);
}

TEST(EvolveOnDataset, StopsWhenAPollSaysSo) {
    TrainingData data = tenSeries();
    int polls = 0;
    std::vector<EpochRecord> history;
    const auto best = evolveOnDataset(smallNetwork(), data, settings(3, 5), [&] { return ++polls < 6; }, history);
    EXPECT_FALSE(best.has_value());
    EXPECT_EQ(polls, 6);
    EXPECT_EQ(history.size(), 1u);
}

TEST(EvolveOnDataset, ShufflesInputsAndTargetsTogether) {
    TrainingData data = tenSeries();
    std::vector<EpochRecord> history;
    evolveOnDataset(smallNetwork(), data, settings(2, 3), [] { return true; }, history);
    for (const Series& series : data.x) {
        const double s = series[0][0] / 0.1;
        bool found = false;
        for (std::size_t k = 0; k < data.x.size(); ++k) {
            if (data.x[k] == series) {
                EXPECT_DOUBLE_EQ(data.y[k][0][0], 0.05 * s);
                found = true;
            }
        }
        EXPECT_TRUE(found);
    }
}

TEST(EvolveOnDataset, OneBatchKeepsTheSeriesOrder) {
    TrainingData data = tenSeries();
    const TrainingData original = data;
    std::vector<EpochRecord> history;
    evolveOnDataset(smallNetwork(), data, settings(10, 3), [] { return true; }, history);
    EXPECT_EQ(data.x, original.x);
    EXPECT_EQ(data.y, original.y);
}

TEST(EvolveOnDataset, ZeroEpochsReturnsAnEqualNetwork) {
    TrainingData data = tenSeries();
    const Network start = smallNetwork();
    std::vector<EpochRecord> history;
    const auto best = evolveOnDataset(start, data, settings(3, 0), [] { return true; }, history);
    ASSERT_TRUE(best.has_value());
    EXPECT_TRUE(history.empty());
    EXPECT_EQ(best->biases, start.biases);
    EXPECT_EQ(best->edges, start.edges);
    EXPECT_EQ(best->edges, start.edges);
    EXPECT_EQ(best->activations, start.activations);
}

TEST(EvolveOnDataset, ValidationRowOfTheBestMember) {
    TrainingData data = tenSeries();
    data.hasValidation = true;
    data.xVal = data.x;
    data.yVal = data.y;
    std::vector<EpochRecord> history;
    evolveOnDataset(smallNetwork(), data, settings(10, 2), [] { return true; }, history);
    ASSERT_EQ(history.size(), 2u);
    // One batch holding every series: the validation data is the batch.
    EXPECT_EQ(history.back().validation, history.back().values);
}

}  // namespace
}  // namespace morvane

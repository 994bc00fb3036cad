// The thread pool, and the promise built on it: an evolution seeded alike
// gives the same result for any number of threads; survivors' reused scores
// equal fresh ones; the per-epoch hook can stop training.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "genome/random_stream.hpp"
#include "training/evolution.hpp"
#include "training/interruption.hpp"
#include "training/losses.hpp"
#include "training/thread_pool.hpp"

namespace morvane {
namespace {

// Restores the thread count a test changed.
class ThreadCountGuard {
public:
    ThreadCountGuard() : saved_(threadCount()) {}
    ~ThreadCountGuard() { setThreadCount(saved_); }

private:
    int saved_;
};

TEST(ParallelFor, RunsEveryIndexOnceAtAnyThreadCount) {
    ThreadCountGuard guard;
    for (int threads : {1, 2, 5}) {
        setThreadCount(threads);
        for (std::size_t count : {0u, 1u, 7u, 1000u}) {
            std::vector<std::atomic<int>> hits(count);
            EXPECT_TRUE(parallelFor(count, [&](std::size_t i) { hits[i].fetch_add(1); }));
            for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(hits[i].load(), 1) << threads << " threads, index " << i;
        }
    }
}

TEST(ParallelFor, RethrowsTheLowestIndexAfterEveryTaskFinished) {
    ThreadCountGuard guard;
    setThreadCount(3);
    std::atomic<int> finished{0};
    try {
        parallelFor(200, [&](std::size_t i) {
            ++finished;
            if (i == 150 || i == 40 || i == 90) throw std::runtime_error(std::to_string(i));
        });
        FAIL() << "nothing thrown";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "40");
    }
    EXPECT_EQ(finished.load(), 200);
}

TEST(ParallelFor, AFalsePollStopsHandingOutTasks) {
    ThreadCountGuard guard;
    setThreadCount(2);
    std::atomic<int> started{0};
    const bool completed = parallelFor(
        100000,
        [&](std::size_t) {
            ++started;
            volatile double sink = 0.0;
            for (int k = 0; k < 20000; ++k) sink = sink + k;
        },
        [] { return false; });
    EXPECT_FALSE(completed);
    EXPECT_LT(started.load(), 100000);
}

TEST(ParallelFor, TasksStopAtTheirInterruptionPointsOnceThePollAnswersFalse) {
    ThreadCountGuard guard;
    setThreadCount(2);
    // Each task alone would take seconds; the loop is cancelled at the first
    // poll, so that no task, on the polling thread or a worker, completes.
    std::atomic<int> completed{0};
    std::atomic<int> polls{0};
    const bool finished = parallelFor(
        4,
        [&](std::size_t) {
            for (long k = 0; k < 4'000'000'000L; ++k) interruptionPoint();
            ++completed;
        },
        [&] {
            ++polls;
            return false;
        });
    EXPECT_FALSE(finished);
    EXPECT_EQ(completed.load(), 0);
    EXPECT_EQ(polls.load(), 1);
}

TEST(ParallelFor, APauseHidesTheWatchFromCodeAPollRuns) {
    ThreadCountGuard guard;
    setThreadCount(1);
    int nested = 0;
    std::function<bool()> poll = [&] {
        // What the poll runs may reach interruption points of its own.
        for (int k = 0; k < 1000; ++k) interruptionPoint();
        ++nested;
        return nested < 3;
    };
    const bool finished = parallelFor(
        1, [&](std::size_t) {
            for (long k = 0; k < 4'000'000'000L; ++k) interruptionPoint();
        },
        poll);
    EXPECT_FALSE(finished);
    EXPECT_EQ(nested, 3);
}

TEST(ParallelFor, ALoopInsideATaskRunsOnItsOwnThread) {
    ThreadCountGuard guard;
    setThreadCount(2);
    std::atomic<int> inner{0};
    parallelFor(4, [&](std::size_t) { parallelFor(10, [&](std::size_t) { ++inner; }); });
    EXPECT_EQ(inner.load(), 40);
}

// Long tasks wake a worker; a loop of tiny tasks after a pause (workers
// asleep) is not worth one and mostly stays on the calling thread.
TEST(ParallelFor, WakesWorkersOnlyForWorkWorthIt) {
    ThreadCountGuard guard;
    setThreadCount(2);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> onWorkers{0};
    parallelFor(100, [&](std::size_t) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        if (std::this_thread::get_id() != caller) ++onWorkers;
    });
    EXPECT_GT(onWorkers.load(), 0);

    int loopsOnWorkers = 0;
    for (int loop = 0; loop < 20; ++loop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::atomic<int> away{0};
        parallelFor(8, [&](std::size_t) {
            if (std::this_thread::get_id() != caller) ++away;
        });
        loopsOnWorkers += away.load() > 0 ? 1 : 0;
    }
    EXPECT_LT(loopsOnWorkers, 10);
}

// The poll of a loop of many tiny tasks is still asked about every interval,
// though the clock is not read after each of them.
TEST(ParallelFor, ALoopOfTinyTasksStillPolls) {
    ThreadCountGuard guard;
    for (const int threads : {1, 2}) {
        setThreadCount(threads);
        std::atomic<long> ran{0};
        int polls = 0;
        const auto started = std::chrono::steady_clock::now();
        const bool finished = parallelFor(
            std::size_t{1} << 40, [&](std::size_t) { ran.fetch_add(1, std::memory_order_relaxed); },
            [&] { return ++polls < 3; });
        EXPECT_FALSE(finished);
        EXPECT_EQ(polls, 3);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
}

// As on a busy machine, where the system takes a worker's core away in the
// middle of a task: every task a worker runs keeps the caller waiting for
// milliseconds.  The pool soon stops offering such loops to the workers,
// trying them again only now and then.
TEST(ParallelFor, StopsOfferingLoopsToWorkersThatDoNotPay) {
    ThreadCountGuard guard;
    setThreadCount(2);
    const std::thread::id caller = std::this_thread::get_id();
    auto busyFor = [](std::chrono::microseconds span) {
        const auto end = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < end) {
        }
    };
    int loopsWithWorkers = 0;
    for (int loop = 0; loop < 100; ++loop) {
        std::atomic<bool> away{false};
        parallelFor(20, [&](std::size_t) {
            if (std::this_thread::get_id() == caller) {
                busyFor(std::chrono::microseconds(50));
                return;
            }
            away = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        });
        loopsWithWorkers += away.load() ? 1 : 0;
    }
    EXPECT_LT(loopsWithWorkers, 40);
}

TEST(ThreadCount, DefaultsToTheUsableCores) {
    EXPECT_GE(usableCores(), 1);
    EXPECT_GE(threadCount(), 1);
}

// y = x0 * x1 over a small grid, 2 inputs, one output.
Dataset productInputs(int series, int samplesPerSeries) {
    Dataset x;
    for (int s = 0; s < series; ++s) {
        Series samples;
        for (int k = 0; k < samplesPerSeries; ++k) samples.push_back({0.1 * (s - series / 2), 0.07 * (k + 1)});
        x.push_back(samples);
    }
    return x;
}

Dataset productTargets(const Dataset& x) {
    Dataset y;
    for (const Series& samples : x) {
        Series targets;
        for (const std::vector<double>& sample : samples) targets.push_back({sample[0] * sample[1]});
        y.push_back(targets);
    }
    return y;
}

// The blocks and the views of the training data read from them.
struct ProductData {
    ProductData(int series, int samplesPerSeries)
        : x(productInputs(series, samplesPerSeries)), y(productTargets(productInputs(series, samplesPerSeries))) {}
    ContiguousData x;
    ContiguousData y;
    TrainingData data{x.view(), y.view(), false, {}, {}};
};

EvolutionSettings settingsFor(int batchSize, int epochs) {
    EvolutionSettings settings;
    settings.populationSize = 24;
    settings.batchSize = batchSize;
    settings.epochs = epochs;
    settings.verbose = 0;
    settings.ids = {0, 1};
    settings.monitors = {0};
    return settings;
}

struct RunResult {
    Network best;
    std::vector<EpochRecord> history;
};

RunResult seededRun(int threads, std::uint32_t seed, int batchSize, bool recurrent) {
    setThreadCount(threads);
    seedMaster({seed});
    RandomStream startStream(seed);
    StreamScope scope(startStream);
    Network start(2, 1, recurrent, 4);
    start.initializeWeights();
    ProductData product(12, recurrent ? 3 : 1);
    RunResult result;
    result.best =
        *evolveOnDataset(start, product.data, settingsFor(batchSize, 6), [] { return true; }, result.history);
    return result;
}

void expectSameRun(const RunResult& a, const RunResult& b) {
    EXPECT_EQ(a.best.size, b.best.size);
    EXPECT_EQ(a.best.biases, b.best.biases);
    EXPECT_EQ(a.best.edges, b.best.edges);
    EXPECT_EQ(a.best.activations, b.best.activations);
    EXPECT_EQ(a.best.engine, b.best.engine);
    ASSERT_EQ(a.history.size(), b.history.size());
    for (std::size_t e = 0; e < a.history.size(); ++e) {
        EXPECT_EQ(a.history[e].values, b.history[e].values) << "epoch " << e;
        EXPECT_EQ(a.history[e].size, b.history[e].size) << "epoch " << e;
    }
}

class SeededEvolution : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(SeededEvolution, IsTheSameForAnyThreadCount) {
    ThreadCountGuard guard;
    const auto [batchSize, recurrent] = GetParam();
    const RunResult one = seededRun(1, 2024, batchSize, recurrent);
    const RunResult two = seededRun(2, 2024, batchSize, recurrent);
    const RunResult three = seededRun(3, 2024, batchSize, recurrent);
    expectSameRun(one, two);
    expectSameRun(one, three);
    const RunResult other = seededRun(2, 2025, batchSize, recurrent);
    EXPECT_NE(one.history.back().values, other.history.back().values);
    seedMasterFromEntropy();
}

// Batch size -1 resolves to all 12 series; 5 gives three batches.
INSTANTIATE_TEST_SUITE_P(BatchesAndModes, SeededEvolution,
                         ::testing::Combine(::testing::Values(12, 5), ::testing::Bool()));

TEST(ScoreReuse, ASurvivorsKeptScoreEqualsAFreshEvaluation) {
    ProductData product(12, 1);
    TrainingData& data = product.data;
    Network start(2, 1, false, 4);
    start.initializeWeights();
    EvolutionHooks hooks;
    int epochs = 0;
    hooks.onEpochEnd = [&](int, const EpochRecord& record, const Network& best) {
        Network fresh = best;
        EXPECT_EQ(evaluate(fresh, data.x, data.y, {0, 1}), record.values);
        ++epochs;
        return true;
    };
    std::vector<EpochRecord> history;
    ASSERT_TRUE(evolveOnDataset(start, data, settingsFor(12, 25), hooks, history));
    EXPECT_EQ(epochs, 25);
}

TEST(EpochHook, FalseEndsTrainingWithThatEpochsBestMember) {
    ProductData product(12, 1);
    TrainingData& data = product.data;
    Network start(2, 1, false, 4);
    start.initializeWeights();
    EvolutionHooks hooks;
    Network bestAtStop;
    hooks.onEpochEnd = [&](int epoch, const EpochRecord&, const Network& best) {
        bestAtStop = best;
        return epoch < 2;
    };
    std::vector<EpochRecord> history;
    const std::optional<Network> trained = evolveOnDataset(start, data, settingsFor(12, 50), hooks, history);
    ASSERT_TRUE(trained);
    EXPECT_EQ(history.size(), 3u);
    EXPECT_EQ(trained->edges, bestAtStop.edges);
    EXPECT_EQ(trained->biases, bestAtStop.biases);
}

TEST(EvolveOnDataset, HugeEpochCountsReserveNothingUpFront) {
    ProductData product(4, 1);
    TrainingData& data = product.data;
    Network start(2, 1, false);
    start.initializeWeights();
    EvolutionHooks hooks;
    hooks.onEpochEnd = [](int epoch, const EpochRecord&, const Network&) { return epoch < 1; };
    std::vector<EpochRecord> history;
    EvolutionSettings settings = settingsFor(4, 1'000'000'000);
    ASSERT_TRUE(evolveOnDataset(start, data, settings, hooks, history));
    EXPECT_EQ(history.size(), 2u);
    EXPECT_LT(history.capacity(), 1000u);
}

}  // namespace
}  // namespace morvane

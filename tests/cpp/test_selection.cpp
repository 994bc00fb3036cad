// Tests of four-contestant tournament selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>

#include "genome/random_stream.hpp"
#include "training/thread_pool.hpp"
#include "variation/selection.hpp"

namespace morvane {
namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// Candidates told apart by their first bias, each with its own engine state.
std::vector<Network> markedCandidates(int m) {
    std::vector<Network> candidates;
    for (int i = 0; i < m; ++i) {
        Network net(1, 1, false);
        net.biases[0] = i;
        net.engine.discard(static_cast<unsigned long long>(i));
        candidates.push_back(net);
    }
    return candidates;
}

int markOf(const Network& net) { return static_cast<int>(net.biases[0]); }

std::vector<std::vector<double>> rowsOf(const std::vector<double>& firstScores) {
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < firstScores.size(); ++i) rows.push_back({firstScores[i], 100.0 + i});
    return rows;
}

// How often each candidate wins the single tournament of count = 1.
std::map<int, int> singleTournamentWins(const std::vector<double>& firstScores, int trials) {
    const std::vector<Network> candidates = markedCandidates(static_cast<int>(firstScores.size()));
    const std::vector<std::vector<double>> scores = rowsOf(firstScores);
    std::map<int, int> wins;
    for (int trial = 0; trial < trials; ++trial) {
        const Selection selection = tournamentSelect(candidates, scores, 1);
        ++wins[markOf(selection.second.at(0))];
    }
    return wins;
}

double fiveSigma(int trials, double p) { return 5.0 * std::sqrt(trials * p * (1.0 - p)); }

TEST(TournamentSelect, WinnersAreCopiesWithTheirScoreRowsAndEngineState) {
    const std::vector<Network> candidates = markedCandidates(6);
    const std::vector<std::vector<double>> scores = rowsOf({0.6, 0.1, 0.5, 0.2, 0.4, 0.3});
    const Selection selection = tournamentSelect(candidates, scores, 3);
    ASSERT_EQ(selection.first.size(), 3u);
    ASSERT_EQ(selection.second.size(), 3u);
    for (std::size_t t = 0; t < 3; ++t) {
        const int winner = markOf(selection.second[t]);
        EXPECT_EQ(selection.first[t], scores[static_cast<std::size_t>(winner)]);
        EXPECT_EQ(selection.second[t].engine, candidates[static_cast<std::size_t>(winner)].engine);
    }
}

TEST(TournamentSelect, StrictlyBestAlwaysSurvivesAndNobodyMoreThanTwice) {
    std::mt19937 scoreSource(12345);
    std::uniform_real_distribution<double> score(0.0, 10.0);
    const int count = 5;
    const std::vector<Network> candidates = markedCandidates(2 * count);
    for (int trial = 0; trial < 2000; ++trial) {
        std::vector<double> firstScores;
        for (int i = 0; i < 2 * count; ++i) firstScores.push_back(score(scoreSource));
        const std::vector<std::vector<double>> scores = rowsOf(firstScores);
        const int best = static_cast<int>(std::min_element(firstScores.begin(), firstScores.end()) - firstScores.begin());

        const Selection selection = tournamentSelect(candidates, scores, count);

        std::map<int, int> picks;
        for (const Network& winner : selection.second) ++picks[markOf(winner)];
        ASSERT_GE(picks[best], 1);
        for (const auto& [mark, times] : picks) ASSERT_LE(times, 2) << "candidate " << mark;
    }
}

struct WinShareCase {
    const char* name;
    std::vector<double> firstScores;
    std::vector<double> winShares;
};

TEST(TournamentSelect, WinSharesFollowTheComparisonRules) {
    const std::vector<WinShareCase> cases = {
        // A NaN wins only as the first contestant, which it is half the time.
        {"NaN against a number", {NaN, 1.0}, {0.5, 0.5}},
        // A NaN never replaces a winner, and once a number leads the NaN is
        // never compared in its favour.
        {"NaN among numbers", {NaN, 1.0, 2.0, 3.0}, {0.25, 0.75, 0.0, 0.0}},
        // Equal scores keep the contestant drawn first, whatever its index.
        {"tie for the lowest", {1.0, 1.0, 2.0, 2.0}, {0.5, 0.5, 0.0, 0.0}},
        {"all equal", {4.0, 4.0, 4.0, 4.0}, {0.25, 0.25, 0.25, 0.25}},
    };
    const int trials = 4000;
    for (const WinShareCase& c : cases) {
        const std::map<int, int> wins = singleTournamentWins(c.firstScores, trials);
        for (std::size_t i = 0; i < c.winShares.size(); ++i) {
            const double p = c.winShares[i];
            const auto found = wins.find(static_cast<int>(i));
            const int won = found == wins.end() ? 0 : found->second;
            EXPECT_NEAR(won, trials * p, fiveSigma(trials, p)) << c.name << ", candidate " << i;
        }
    }
}

// The copies of repeated wins on a run's thread pool, two threads.
const ForEach onThreads = [](std::size_t count, const std::function<void(std::size_t)>& task) {
    const int saved = threadCount();
    setThreadCount(2);
    parallelFor(count, task);
    setThreadCount(saved);
};

TEST(TournamentSelect, GivenUpCandidatesSurviveWholeEvenWhenTheyWinTwice) {
    // Two candidates fill the sixteen places of four tournaments, so one of
    // them always wins at least twice: its earlier wins must be copies taken
    // before its last win moves it out, with no loser's storage to take.
    const std::vector<Network> originals = markedCandidates(2);
    const std::vector<std::vector<double>> scores = rowsOf({1.0, 2.0});
    for (int trial = 0; trial < 100; ++trial) {
        std::vector<Network> candidates = originals;
        const Selection selection =
            tournamentSelect(std::move(candidates), scores, 4, trial % 2 == 0 ? ForEach{} : onThreads);
        ASSERT_EQ(selection.second.size(), 4u);
        for (std::size_t t = 0; t < 4; ++t) {
            const Network& winner = selection.second[t];
            const Network& original = originals[static_cast<std::size_t>(markOf(winner))];
            EXPECT_EQ(selection.first[t], scores[static_cast<std::size_t>(markOf(winner))]);
            EXPECT_EQ(winner.biases, original.biases);
            EXPECT_EQ(winner.edges, original.edges);
            EXPECT_EQ(winner.engine, original.engine);
        }
    }
}

TEST(TournamentSelect, CopiesOnThreadsSelectWhatCopiesInTurnSelect) {
    // 2n candidates for n places, as in a generation: copies go into the
    // storage of candidates that won nothing.
    const std::vector<Network> originals = markedCandidates(60);
    std::vector<double> firstScores;
    for (int i = 0; i < 60; ++i) firstScores.push_back((i * 37) % 11);
    const std::vector<std::vector<double>> scores = rowsOf(firstScores);
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
        Selection selections[2];
        for (int way = 0; way < 2; ++way) {
            std::vector<Network> candidates = originals;
            RandomStream stream = derivedStream(seed, 0, 0, StreamPurpose::Run);
            const StreamScope scope(stream);
            selections[way] = tournamentSelect(std::move(candidates), scores, 30, way == 0 ? ForEach{} : onThreads);
        }
        ASSERT_EQ(selections[0].first, selections[1].first);
        ASSERT_EQ(selections[1].second.size(), 30u);
        for (std::size_t t = 0; t < 30; ++t) {
            const Network& winner = selections[1].second[t];
            EXPECT_EQ(markOf(winner), markOf(selections[0].second[t]));
            EXPECT_EQ(winner.biases, originals[static_cast<std::size_t>(markOf(winner))].biases);
            EXPECT_EQ(winner.engine, originals[static_cast<std::size_t>(markOf(winner))].engine);
        }
    }
}

// The last selection's rows, given back for their storage, leave nothing of
// theirs behind: not their values, not their lengths, not their number.
TEST(TournamentSelect, RecycledRowsGiveTheRowsOfAFreshSelection) {
    const std::vector<Network> originals = markedCandidates(40);
    std::vector<double> firstScores;
    for (int i = 0; i < 40; ++i) firstScores.push_back((i * 13) % 7);
    const std::vector<std::vector<double>> scores = rowsOf(firstScores);
    const std::vector<std::vector<std::vector<double>>> recycledTables = {
        {}, std::vector<std::vector<double>>(20, std::vector<double>(5, NaN)),
        std::vector<std::vector<double>>(3, std::vector<double>{-1.0}),
        std::vector<std::vector<double>>(45, std::vector<double>(2, 7.0))};
    for (const auto& recycled : recycledTables) {
        Selection selections[2];
        for (int way = 0; way < 2; ++way) {
            std::vector<Network> candidates = originals;
            RandomStream stream = derivedStream(3, 0, 0, StreamPurpose::Run);
            const StreamScope scope(stream);
            selections[way] = way == 0 ? tournamentSelect(std::move(candidates), scores, 20)
                                       : tournamentSelect(std::move(candidates), scores, 20, {}, recycled);
        }
        ASSERT_EQ(selections[1].first.size(), 20u);
        for (std::size_t t = 0; t < 20; ++t) {
            EXPECT_EQ(selections[1].first[t], selections[0].first[t]);
            EXPECT_EQ(markOf(selections[1].second[t]), markOf(selections[0].second[t]));
        }
    }
}

TEST(TournamentSelect, CountLimits) {
    const std::vector<Network> candidates = markedCandidates(2);
    const std::vector<std::vector<double>> scores = rowsOf({1.0, 2.0});
    const Selection none = tournamentSelect(candidates, scores, 0);
    EXPECT_TRUE(none.first.empty());
    EXPECT_TRUE(none.second.empty());
    EXPECT_THROW(tournamentSelect(candidates, scores, -1), std::length_error);
    const std::vector<Network> noCandidates;
    const std::vector<std::vector<double>> noScores;
    EXPECT_THROW(tournamentSelect(noCandidates, noScores, 1), std::invalid_argument);
    EXPECT_TRUE(tournamentSelect(noCandidates, noScores, 0).second.empty());
}

}  // namespace
}  // namespace morvane

// Tournament selection: four contestants per tournament, drawn from a
// shuffled list in which every candidate appears equally often.
#include "variation/selection.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "training/interruption.hpp"
#include "variation/random.hpp"

namespace morvane {

namespace {

// Entry i names candidate i mod m, so with m = 2 * count every candidate
// fills exactly two of the 4 * count places.
std::vector<std::size_t> shuffledContestants(std::size_t candidateCount, int count) {
    if (count < 0) throw std::length_error("tournamentSelect: negative count");
    // i mod 0 has no meaning; refuse instead of dividing by zero.
    if (count > 0 && candidateCount == 0) throw std::invalid_argument("tournamentSelect: no candidates");
    const std::size_t entries = static_cast<std::size_t>(TOURNAMENT_SIZE) * static_cast<std::size_t>(count);
    std::vector<std::size_t> list(entries);
    for (std::size_t i = 0; i < entries; ++i) list[i] = i % candidateCount;
    shuffleDraw(list);
    return list;
}

// The winner of every tournament, in tournament order.
std::vector<std::size_t> tournamentWinners(std::size_t candidateCount, const std::vector<std::vector<double>>& scores,
                                           int count) {
    const std::vector<std::size_t> contestants = shuffledContestants(candidateCount, count);
    std::vector<std::size_t> winners;
    winners.reserve(static_cast<std::size_t>(count));
    for (std::size_t t = 0; t < static_cast<std::size_t>(count); ++t) {
        interruptionPoint();
        const std::size_t first = t * TOURNAMENT_SIZE;
        std::size_t winner = contestants[first];
        // Strictly greater only: ties keep the earlier contestant, and a NaN
        // score neither replaces nor is replaced.
        for (std::size_t k = first + 1; k < first + TOURNAMENT_SIZE; ++k) {
            const std::size_t contestant = contestants[k];
            if (scores[winner][0] > scores[contestant][0]) winner = contestant;
        }
        winners.push_back(winner);
    }
    return winners;
}

// The winners' score rows, copied into the rows of `recycled`, with room
// for their networks.
Selection selectionWithRows(const std::vector<std::size_t>& winners, const std::vector<std::vector<double>>& scores,
                            std::vector<std::vector<double>> recycled = {}) {
    Selection selection;
    selection.first = std::move(recycled);
    selection.first.resize(winners.size());
    for (std::size_t t = 0; t < winners.size(); ++t) selection.first[t] = scores[winners[t]];
    selection.second.reserve(winners.size());
    return selection;
}

}  // namespace

Selection tournamentSelect(const std::vector<Network>& candidates, const std::vector<std::vector<double>>& scores,
                           int count) {
    const std::vector<std::size_t> winners = tournamentWinners(candidates.size(), scores, count);
    Selection selection = selectionWithRows(winners, scores);
    // Copy construction keeps the winner's engine state.
    for (std::size_t winner : winners) {
        interruptionPoint();
        selection.second.push_back(candidates[winner]);
    }
    return selection;
}

Selection tournamentSelect(std::vector<Network>&& candidates, const std::vector<std::vector<double>>& scores,
                           int count, const ForEach& forEach, std::vector<std::vector<double>> recycled) {
    const std::vector<std::size_t> winners = tournamentWinners(candidates.size(), scores, count);
    Selection selection = selectionWithRows(winners, scores, std::move(recycled));
    std::vector<std::size_t> lastWin(candidates.size(), 0);
    std::vector<char> won(candidates.size(), 0);
    for (std::size_t t = 0; t < winners.size(); ++t) {
        lastWin[winners[t]] = t;
        won[winners[t]] = 1;
    }
    // Of 2n candidates at most n win, so there are at least as many
    // candidates without a win as there are repeated wins.
    std::vector<std::size_t> spare;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (!won[i]) spare.push_back(i);
    }
    // Every win before a winner's last is a copy, into the storage of a
    // candidate that won nothing (`into`), or into a new network when none
    // is left.  The copies only read winners and write networks that no
    // copy reads, so they run in parallel; the winners move out after.
    constexpr std::size_t NEW = static_cast<std::size_t>(-1);
    std::vector<std::size_t> copied;
    std::vector<std::size_t> into(winners.size(), NEW);
    for (std::size_t t = 0; t < winners.size(); ++t) {
        if (lastWin[winners[t]] == t) continue;
        copied.push_back(t);
        if (spare.empty()) continue;
        into[t] = spare.back();
        spare.pop_back();
    }
    const bool anyNew = std::find(into.begin(), into.end(), NEW) != into.end();
    std::vector<Network> made(anyNew ? copied.size() : 0);
    auto copyOne = [&](std::size_t k) {
        interruptionPoint();
        const std::size_t t = copied[k];
        Network& storage = into[t] != NEW ? candidates[into[t]] : made[k];
        storage = candidates[winners[t]];
    };
    if (forEach) {
        forEach(copied.size(), copyOne);
    } else {
        for (std::size_t k = 0; k < copied.size(); ++k) copyOne(k);
    }
    for (std::size_t t = 0, k = 0; t < winners.size(); ++t) {
        interruptionPoint();
        if (lastWin[winners[t]] == t) {
            selection.second.push_back(std::move(candidates[winners[t]]));
            continue;
        }
        Network& copy = into[t] != NEW ? candidates[into[t]] : made[k];
        ++k;
        selection.second.push_back(std::move(copy));
    }
    return selection;
}

}  // namespace morvane

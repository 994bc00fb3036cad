// Tournament selection of the survivors of a generation.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "genome/network.hpp"

namespace morvane {

constexpr int TOURNAMENT_SIZE = 4;

// The selected score rows and, parallel to them, the selected networks.
using Selection = std::pair<std::vector<std::vector<double>>, std::vector<Network>>;

// `count` winners of four-contestant tournaments over a shuffled index list;
// the lowest first score wins, ties go to the contestant drawn first.
Selection tournamentSelect(const std::vector<Network>& candidates, const std::vector<std::vector<double>>& scores,
                           int count);

// Runs task(0) .. task(count - 1) in any order, possibly at once.
using ForEach = std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

// The same for candidates the caller gives up: each winner is moved out at
// its last win and copied only for an earlier one.  With `forEach` the
// copies, and the freeing of the losers, are spread over its threads; the
// result is the same.
Selection tournamentSelect(std::vector<Network>&& candidates, const std::vector<std::vector<double>>& scores,
                           int count, const ForEach& forEach = {});

}  // namespace morvane

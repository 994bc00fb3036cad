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
// the lowest first score wins, ties go to the contestant drawn first.  A
// large selection stops at its interruption points when the run that asked
// for it is interrupted (Interrupted, interruption.hpp).
Selection tournamentSelect(const std::vector<Network>& candidates, const std::vector<std::vector<double>>& scores,
                           int count);

// Runs task(i) for every i in 0 .. count-1, in any order and possibly in
// parallel (a run's thread pool).
using ForEach = std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

// The same for candidates the caller gives up: each winner is moved out at
// its last win, and an earlier win is copied into the storage of a
// candidate that won nothing, so that selection allocates no memory.  The
// copies go through `forEach` when given; the result is the same either way.
// The winners' rows are copied into the rows of `recycled` (the last
// selection's, given up by the caller), whose storage they reuse.
Selection tournamentSelect(std::vector<Network>&& candidates, const std::vector<std::vector<double>>& scores,
                           int count, const ForEach& forEach = {},
                           std::vector<std::vector<double>> recycled = {});

}  // namespace morvane

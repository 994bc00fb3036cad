// The generation step shared by both evolution loops: the initial
// population, the offspring of a population and the choice of the best
// member.  Scoring and selection are done by the loops themselves.
#pragma once

#include <vector>

#include "genome/network.hpp"

namespace morvane {

// Mutates `net` once.  A structural mutation that breaks the network has
// printed its message; the network is then put back as it was before this
// mutation (its random engine keeps advancing), so that one rare event does
// not end a long training run.  Only a structural mutation needs the copy
// that restoring takes.
void mutateOrRestore(Network& net);

// `n` members: a copy of `source`, then n - 1 copies mutated once each.
std::vector<Network> initialPopulation(const Network& source, int n);

// Crossover of the population with `fitness` (one loss per member), one
// mutation of every child, then parents and children interleaved: member 0,
// child 0, member 1, child 1, ... (2n candidates).  The parents are moved
// into the candidates: a caller that replaces its population by the
// selected candidates passes it with std::move and copies nothing.
std::vector<Network> makeCandidates(std::vector<Network> population, const std::vector<double>& fitness);

// Index of the first row whose entry 0 is the lowest value below the largest
// finite double, or -1 when there is none (all NaN or infinite).
int bestMemberIndex(const std::vector<std::vector<double>>& scores);

}  // namespace morvane

// The engine's form of training data: [series][sample][value].  A series is
// a sequence of samples that a recurrent network sees one after another,
// starting from a cleared state.
#pragma once

#include <vector>

namespace morvane {

using Series = std::vector<std::vector<double>>;
using Dataset = std::vector<Series>;

// Moves the series at position k to position order[k] for every k, by
// swapping whole series; `order` is a permutation of 0 .. data.size()-1.
void reorderSeries(Dataset& data, const std::vector<int>& order);

}  // namespace morvane

// Training data as nested vectors, [series][sample][value], for callers and
// tests that build data by hand (the engine reads data through DataView).  A series is
// a sequence of samples that a recurrent network sees one after another,
// starting from a cleared state.
#pragma once

#include <vector>

namespace morvane {

using Series = std::vector<std::vector<double>>;
using Dataset = std::vector<Series>;

}  // namespace morvane

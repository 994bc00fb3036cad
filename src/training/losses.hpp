// Loss functions (also used as metrics), their names, the monitor name, and
// the evaluation of networks on Datasets.  Lower scores are better; entry 0
// of a score row (the loss) decides every ranking.
#pragma once

#include <array>
#include <vector>

#include "genome/network.hpp"
#include "training/dataset.hpp"

namespace morvane {

constexpr int LOSS_COUNT = 3;

// Loss ids 0 "mse", 1 "mae", 2 "mape".
extern const std::array<const char*, LOSS_COUNT> lossNames;

// The one monitor, id 0: the node count of the best network.
extern const char* const monitorName;

// Mean of the per-position terms of `output` against `target`; ids other
// than 1 and 2 behave as 0 (mse); an empty target gives NaN.
double computeLoss(int id, const std::vector<double>& target, const std::vector<double>& output);

// One score row: the value of every id in `ids` for `network` on (x, y).
std::vector<double> evaluate(Network& network, const Dataset& x, const Dataset& y, const std::vector<int>& ids);

// One score row per member, in population order.
std::vector<std::vector<double>> evaluate(std::vector<Network>& population, const Dataset& x, const Dataset& y,
                                          const std::vector<int>& ids);

}  // namespace morvane

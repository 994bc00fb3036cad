// Loss functions (also used as metrics), their names, the monitor name, and
// the evaluation of networks on Datasets.  Lower scores are better; entry 0
// of a score row (the loss) decides every ranking.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "genome/network.hpp"
#include "training/data_view.hpp"
#include "training/dataset.hpp"
#include "training/kernels.hpp"

namespace morvane {

constexpr int LOSS_COUNT = 5;

// Loss ids 0 "mse", 1 "mae", 2 "mape", 3 "binary_crossentropy" and 4
// "accuracy".  Accuracy is a metric only: higher is better, so it can never
// be the loss that ranks candidates.
extern const std::array<const char*, LOSS_COUNT> lossNames;

constexpr int MAE = 1;
constexpr int MAPE = 2;
constexpr int BINARY_CROSSENTROPY = 3;
constexpr int ACCURACY = 4;

// The probability clip of the binary cross-entropy, Keras's epsilon.
constexpr double CROSSENTROPY_EPSILON = 1e-7;

// The one monitor, id 0: the node count of the best network.
extern const char* const monitorName;

// A run of consecutive series of a Dataset (a batch, or all of it); a whole
// Dataset converts to it implicitly.
using SeriesRange = std::span<const Series>;

// Mean of the per-position terms of `output` against `target`; unknown ids
// behave as 0 (mse); an empty target gives NaN.  Accuracy is 1.0 or 0.0 for
// the whole vector: one output counts as 1 above 0.5 and must equal the
// target, several outputs must have their largest value where the target has.
double computeLoss(int id, const std::vector<double>& target, const std::vector<double>& output);

// The same against outputs read in place (at least target.size() values),
// so that scoring a forward pass allocates nothing.
double computeLoss(int id, const std::vector<double>& target, const double* output);

// One score row: the value of every id in `ids` for `network` on (x, y)
// (evaluateNetwork in kernels.hpp), without changing the network: safe to
// run for many networks at once, one scratch per thread.
std::vector<double> evaluate(const Network& network, const DataView& x, const DataView& y,
                             const std::vector<int>& ids, KernelScratch& scratch);

// The same, leaving the network in the state of its last pass, as a run of
// one sample at a time would.  Writes only into `network`: safe for distinct
// networks on many threads, one scratch per thread.
std::vector<double> evaluateKeepingState(Network& network, const DataView& x, const DataView& y,
                                         const std::vector<int>& ids, KernelScratch& scratch);
std::vector<double> evaluate(Network& network, const DataView& x, const DataView& y, const std::vector<int>& ids);

// The same on nested vectors (copied into one block first).
std::vector<double> evaluate(Network& network, SeriesRange x, SeriesRange y, const std::vector<int>& ids);

// One score row per member, in population order.
std::vector<std::vector<double>> evaluate(std::vector<Network>& population, SeriesRange x, SeriesRange y,
                                          const std::vector<int>& ids);
// One score row per member, each member left in the state of its last pass.
std::vector<std::vector<double>> evaluate(std::vector<Network>& population, const DataView& x, const DataView& y,
                                          const std::vector<int>& ids);

}  // namespace morvane

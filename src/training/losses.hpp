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

constexpr int LOSS_COUNT = 7;

// Loss ids 0 "mse", 1 "mae", 2 "mape", 3 "binary_crossentropy", 4
// "accuracy", 5 "categorical_crossentropy" and 6
// "sparse_categorical_crossentropy".  Accuracy is a metric only: higher is
// better, so it can never be the loss that ranks candidates.
extern const std::array<const char*, LOSS_COUNT> lossNames;

constexpr int MAE = 1;
constexpr int MAPE = 2;
constexpr int BINARY_CROSSENTROPY = 3;
constexpr int ACCURACY = 4;
// The two multi-class losses take the outputs as logits: a softmax over all
// outputs inside the loss, computed stably, so that the network, predict
// and the model file need no softmax node.  Their value per sample is the
// sum over the classes (a cross-entropy), not a mean over the outputs.
constexpr int CATEGORICAL_CROSSENTROPY = 5;
// Its targets are class ids (one value per sample), not one value per output.
constexpr int SPARSE_CATEGORICAL_CROSSENTROPY = 6;

// The probability clip of the binary cross-entropy, Keras's epsilon.
constexpr double CROSSENTROPY_EPSILON = 1e-7;

// The one monitor, id 0: the node count of the best network.
extern const char* const monitorName;

// A run of consecutive series of a Dataset (a batch, or all of it); a whole
// Dataset converts to it implicitly.
using SeriesRange = std::span<const Series>;

// True when the targets scored with these ids are class ids, one per
// sample: when the sparse cross-entropy is among them.
bool takesClassIds(const std::vector<int>& ids);

// True for the ids that compare one target value with each output, which
// cannot be scored against class ids.
bool comparesPerOutput(int id);

// Mean of the per-position terms of `output` against `target`; unknown ids
// behave as 0 (mse); an empty target gives NaN.  Accuracy is 1.0 or 0.0 for
// the whole vector: one output counts as 1 above 0.5 and must equal the
// target, several outputs must have their largest value where the target
// has.  The categorical cross-entropy reads as many outputs as targets, the
// sparse one every output of `output` against the class id target[0].
double computeLoss(int id, const std::vector<double>& target, const std::vector<double>& output);

// The same against outputs read in place (at least target.size() values),
// so that scoring a forward pass allocates nothing.
double computeLoss(int id, const std::vector<double>& target, const double* output);

// The same against `outputs` values read in place; with `classIds` the
// target is one class id and accuracy compares it with the position of the
// largest output.  A class id that is not a whole number in 0 .. outputs-1
// gives NaN for the sparse cross-entropy and 0.0 for accuracy.
double computeLoss(int id, const std::vector<double>& target, const double* output, std::size_t outputs,
                   bool classIds);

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
// The same into `row`, whose storage it reuses.
void evaluateKeepingState(Network& network, const DataView& x, const DataView& y, const std::vector<int>& ids,
                          KernelScratch& scratch, std::vector<double>& row);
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

// Losses and the evaluation of networks on data: the inner loop of training.
#include "training/losses.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace morvane {

const std::array<const char*, LOSS_COUNT> lossNames = {"mse",
                                                       "mae",
                                                       "mape",
                                                       "binary_crossentropy",
                                                       "accuracy",
                                                       "categorical_crossentropy",
                                                       "sparse_categorical_crossentropy"};

const char* const monitorName = "size";

namespace {

double lossTerm(int id, double target, double output) {
    switch (id) {
        case MAE:
            return std::abs(target - output);
        case MAPE:
            return 100.0 * std::abs(target - output) / (std::abs(target) + 1e-10);
        case BINARY_CROSSENTROPY: {
            // Clipped as Keras clips, so a saturated output costs a large
            // but finite amount; NaN stays NaN.
            const double p = output < CROSSENTROPY_EPSILON         ? CROSSENTROPY_EPSILON
                             : output > 1.0 - CROSSENTROPY_EPSILON ? 1.0 - CROSSENTROPY_EPSILON
                                                                   : output;
            return -(target * std::log(p) + (1.0 - target) * std::log(1.0 - p));
        }
        default: {
            const double difference = target - output;
            return difference * difference;
        }
    }
}

// The first position of the largest value; a NaN counts as the largest, as
// in NumPy's argmax.
std::size_t argmax(const double* values, std::size_t n) {
    std::size_t best = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(values[i])) return i;
        if (values[i] > values[best]) best = i;
    }
    return best;
}

// The position that a class id names among `outputs`, or -1 when it names
// none (a fraction, a negative or too large a number, NaN).
std::int64_t classPosition(double classId, std::size_t outputs) {
    if (!(classId >= 0.0 && classId < static_cast<double>(outputs)) || classId != std::floor(classId)) return -1;
    return static_cast<std::int64_t>(classId);
}

double accuracy(const std::vector<double>& target, const double* output, std::size_t outputs, bool classIds) {
    const std::size_t n = target.size();
    if (n == 0 || outputs == 0) return std::numeric_limits<double>::quiet_NaN();
    if (classIds) {
        const std::int64_t position = classPosition(target[0], outputs);
        return position >= 0 && static_cast<std::size_t>(position) == argmax(output, outputs) ? 1.0 : 0.0;
    }
    if (n == 1) return target[0] == (output[0] > 0.5 ? 1.0 : 0.0) ? 1.0 : 0.0;
    return argmax(target.data(), n) == argmax(output, n) ? 1.0 : 0.0;
}

// The log of the softmax's denominator relative to the largest logit m:
// log(sum over j of exp(logit_j - m)).  The largest term is exactly 1, so
// the rest goes through log1p and a confident prediction keeps its small
// loss to full precision; no exp overflows, whatever the logits.
struct SoftmaxShift {
    double largest;
    double logSum;
};

SoftmaxShift softmaxShift(const double* logits, std::size_t n) {
    const std::size_t top = argmax(logits, n);
    const double largest = logits[top];
    double rest = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        if (j != top) rest += std::exp(logits[j] - largest);
    }
    return {largest, std::log1p(rest)};
}

// -log softmax(logits)_k, the cost of class k.
double classCost(const SoftmaxShift& shift, double logit) { return (shift.largest - logit) + shift.logSum; }

// Sum over the classes of target_k * -log softmax_k.  Classes with a zero
// target add nothing, even at a logit of -infinity, where 0 * infinity
// would make the sum NaN.
double categoricalCrossentropy(const std::vector<double>& target, const double* logits) {
    const std::size_t n = target.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    const SoftmaxShift shift = softmaxShift(logits, n);
    if (std::isnan(shift.largest)) return shift.largest;
    double sum = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        if (target[k] != 0.0) sum += target[k] * classCost(shift, logits[k]);
    }
    return sum;
}

double sparseCategoricalCrossentropy(const std::vector<double>& target, const double* logits, std::size_t outputs) {
    const std::int64_t position = target.empty() ? -1 : classPosition(target[0], outputs);
    if (position < 0) return std::numeric_limits<double>::quiet_NaN();
    return classCost(softmaxShift(logits, outputs), logits[position]);
}

}  // namespace

bool takesClassIds(const std::vector<int>& ids) {
    for (int id : ids) {
        if (id == SPARSE_CATEGORICAL_CROSSENTROPY) return true;
    }
    return false;
}

bool comparesPerOutput(int id) { return id != ACCURACY && id != SPARSE_CATEGORICAL_CROSSENTROPY; }

double computeLoss(int id, const std::vector<double>& target, const double* output, std::size_t outputs,
                   bool classIds) {
    if (id == ACCURACY) return accuracy(target, output, outputs, classIds);
    if (id == CATEGORICAL_CROSSENTROPY) return categoricalCrossentropy(target, output);
    if (id == SPARSE_CATEGORICAL_CROSSENTROPY) return sparseCategoricalCrossentropy(target, output, outputs);
    const std::size_t n = target.size();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += lossTerm(id, target[i], output[i]);
    // An empty target gives 0.0 / 0.0, NaN.
    return sum / static_cast<double>(n);
}

double computeLoss(int id, const std::vector<double>& target, const double* output) {
    return computeLoss(id, target, output, target.size(), false);
}

double computeLoss(int id, const std::vector<double>& target, const std::vector<double>& output) {
    const bool classIds = id == SPARSE_CATEGORICAL_CROSSENTROPY;
    return computeLoss(id, target, output.data(), classIds ? output.size() : target.size(), classIds);
}

std::vector<double> evaluate(const Network& network, const DataView& x, const DataView& y,
                             const std::vector<int>& ids, KernelScratch& scratch) {
    return evaluateNetwork(network, x, y, ids, scratch);
}

std::vector<double> evaluateKeepingState(Network& network, const DataView& x, const DataView& y,
                                         const std::vector<int>& ids, KernelScratch& scratch) {
    std::vector<double> row;
    evaluateKeepingState(network, x, y, ids, scratch, row);
    return row;
}

void evaluateKeepingState(Network& network, const DataView& x, const DataView& y, const std::vector<int>& ids,
                          KernelScratch& scratch, std::vector<double>& row) {
    PassState state{network.sums.data(), network.values.data()};
    evaluateNetwork(network, x, y, ids, scratch, &state, row);
    if (!state.written && network.recurrent && x.series > 0) {
        // Cleared for a series that had no sample to run.
        network.clear();
    }
}

std::vector<double> evaluate(Network& network, const DataView& x, const DataView& y, const std::vector<int>& ids) {
    KernelScratch scratch;
    return evaluateKeepingState(network, x, y, ids, scratch);
}

std::vector<double> evaluate(Network& network, SeriesRange x, SeriesRange y, const std::vector<int>& ids) {
    const ContiguousData inputs(x.data(), x.size());
    const ContiguousData targets(y.data(), y.size());
    return evaluate(network, inputs.view(), targets.view(), ids);
}

std::vector<std::vector<double>> evaluate(std::vector<Network>& population, const DataView& x, const DataView& y,
                                          const std::vector<int>& ids) {
    std::vector<std::vector<double>> rows;
    rows.reserve(population.size());
    KernelScratch scratch;
    for (Network& member : population) rows.push_back(evaluateKeepingState(member, x, y, ids, scratch));
    return rows;
}

std::vector<std::vector<double>> evaluate(std::vector<Network>& population, SeriesRange x, SeriesRange y,
                                          const std::vector<int>& ids) {
    const ContiguousData inputs(x.data(), x.size());
    const ContiguousData targets(y.data(), y.size());
    return evaluate(population, inputs.view(), targets.view(), ids);
}

}  // namespace morvane

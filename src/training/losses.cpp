// Losses and the evaluation of networks on data: the inner loop of training.
#include "training/losses.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace morvane {

const std::array<const char*, LOSS_COUNT> lossNames = {"mse", "mae", "mape", "binary_crossentropy", "accuracy"};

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

double accuracy(const std::vector<double>& target, const double* output) {
    const std::size_t n = target.size();
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    if (n == 1) return target[0] == (output[0] > 0.5 ? 1.0 : 0.0) ? 1.0 : 0.0;
    return argmax(target.data(), n) == argmax(output, n) ? 1.0 : 0.0;
}

}  // namespace

double computeLoss(int id, const std::vector<double>& target, const double* output) {
    if (id == ACCURACY) return accuracy(target, output);
    const std::size_t n = target.size();
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += lossTerm(id, target[i], output[i]);
    // An empty target gives 0.0 / 0.0, NaN.
    return sum / static_cast<double>(n);
}

double computeLoss(int id, const std::vector<double>& target, const std::vector<double>& output) {
    return computeLoss(id, target, output.data());
}

std::vector<double> evaluate(const Network& network, const DataView& x, const DataView& y,
                             const std::vector<int>& ids, KernelScratch& scratch) {
    return evaluateNetwork(network, x, y, ids, scratch);
}

std::vector<double> evaluateKeepingState(Network& network, const DataView& x, const DataView& y,
                                         const std::vector<int>& ids, KernelScratch& scratch) {
    PassState state{network.sums.data(), network.values.data()};
    std::vector<double> row = evaluateNetwork(network, x, y, ids, scratch, &state);
    if (!state.written && network.recurrent && x.series > 0) {
        // Cleared for a series that had no sample to run.
        network.clear();
    }
    return row;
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

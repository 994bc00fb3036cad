// Losses and the evaluation of networks on data: the inner loop of training.
#include "training/losses.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "genome/forward_plan.hpp"

namespace morvane {

const std::array<const char*, LOSS_COUNT> lossNames = {"mse", "mae", "mape", "binary_crossentropy", "accuracy"};

const char* const monitorName = "size";

namespace {

constexpr int MAE = 1;
constexpr int MAPE = 2;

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

// Adds the loss of every id against one output to the running row.
void addLosses(std::vector<double>& row, const std::vector<int>& ids, const std::vector<double>& target,
               const double* output) {
    for (std::size_t i = 0; i < ids.size(); ++i) row[i] += computeLoss(ids[i], target, output);
}

const double* outputsOf(const Network& network) { return network.values.data() + network.firstOutput(); }

// One-target mode: only the output after the series' last sample counts.  A
// series without samples has no such output, and scores NaN.
void scoreLastOutput(Network& network, const ForwardPlan& plan, const Series& inputs,
                     const std::vector<double>& target,
                     const std::vector<int>& ids, std::vector<double>& row) {
    if (inputs.empty()) {
        for (double& value : row) value = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    for (const std::vector<double>& sample : inputs) plan.activate(network, sample.data());
    addLosses(row, ids, target, outputsOf(network));
}

void scoreEverySample(Network& network, const ForwardPlan& plan, const Series& inputs, const Series& targets,
                      const std::vector<int>& ids,
                      std::vector<double>& row) {
    for (std::size_t c = 0; c < inputs.size(); ++c) {
        plan.activate(network, inputs[c].data());
        addLosses(row, ids, targets[c], outputsOf(network));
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

std::vector<double> evaluate(Network& network, SeriesRange x, SeriesRange y, const std::vector<int>& ids) {
    std::vector<double> row(ids.size(), 0.0);
    // The network does not change during an evaluation: its connections are
    // gathered once for all of its forward passes.
    const ForwardPlan plan(network);
    for (std::size_t b = 0; b < x.size(); ++b) {
        if (network.recurrent) network.clear();
        if (y[b].size() == 1) {
            scoreLastOutput(network, plan, x[b], y[b][0], ids, row);
        } else {
            scoreEverySample(network, plan, x[b], y[b], ids, row);
        }
    }
    // Without series the divisor is zero and every value NaN.
    const std::uint64_t targetsPerSeries = y.empty() ? 0 : y[0].size();
    const double divisor = static_cast<double>(static_cast<std::uint64_t>(x.size()) * targetsPerSeries);
    for (double& value : row) value /= divisor;
    return row;
}

std::vector<std::vector<double>> evaluate(std::vector<Network>& population, SeriesRange x, SeriesRange y,
                                          const std::vector<int>& ids) {
    std::vector<std::vector<double>> rows;
    rows.reserve(population.size());
    for (Network& member : population) rows.push_back(evaluate(member, x, y, ids));
    return rows;
}

}  // namespace morvane

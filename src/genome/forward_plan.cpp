// Construction and use of a forward-pass plan.
#include "genome/forward_plan.hpp"

#include "genome/activation.hpp"

namespace morvane {

ForwardPlan::ForwardPlan(const Network& network) {
    firstSource.reserve(static_cast<std::size_t>(network.size) + 1);
    for (int i = 0; i < network.size; ++i) {
        firstSource.push_back(static_cast<int>(sources.size()));
        if (i < network.inputs) continue;
        // A feed-forward pass reads only sources below the node; a recurrent
        // one reads them all, later ones holding the previous pass's values.
        const int sourceEnd = network.recurrent ? network.size : i;
        for (int j = 0; j < sourceEnd; ++j) {
            if (network.connections[j][i]) {
                sources.push_back(j);
                weights.push_back(network.weights[j][i]);
            }
        }
    }
    firstSource.push_back(static_cast<int>(sources.size()));
}

void ForwardPlan::activate(Network& network, const double* input) const {
    double* values = network.values.data();
    for (int i = 0; i < network.size; ++i) {
        if (i < network.inputs) {
            network.sums[i] = network.biases[i];
            values[i] = input[i];
            continue;
        }
        double s = network.biases[i];
        for (int k = firstSource[i]; k < firstSource[i + 1]; ++k) s = s + weights[k] * values[sources[k]];
        network.sums[i] = s;
        values[i] = activation_function(network.activations[i], s);
    }
}

}  // namespace morvane

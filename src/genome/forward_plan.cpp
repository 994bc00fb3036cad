// Construction and use of a forward-pass plan.
#include "genome/forward_plan.hpp"

#include "genome/activation.hpp"

namespace morvane {

ForwardPlan::ForwardPlan(const Network& network) {
    // Counting sort by target; within a target the sources stay ascending
    // because the list is ordered by source.
    const auto n = static_cast<std::size_t>(network.size);
    firstSource.assign(n + 1, 0);
    auto counted = [&](const Edge& edge) {
        // A feed-forward pass reads only sources below the node; a recurrent
        // one reads them all, later ones holding the previous pass's values.
        return edge.to >= network.inputs && (network.recurrent || edge.from < edge.to);
    };
    for (const Edge& edge : network.edges) {
        if (counted(edge)) ++firstSource[static_cast<std::size_t>(edge.to) + 1];
    }
    for (std::size_t i = 0; i < n; ++i) firstSource[i + 1] += firstSource[i];
    sources.resize(static_cast<std::size_t>(firstSource[n]));
    weights.resize(sources.size());
    std::vector<int> fill(firstSource.begin(), firstSource.end() - 1);
    for (const Edge& edge : network.edges) {
        if (!counted(edge)) continue;
        const auto k = static_cast<std::size_t>(fill[static_cast<std::size_t>(edge.to)]++);
        sources[k] = edge.from;
        weights[k] = edge.weight;
    }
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

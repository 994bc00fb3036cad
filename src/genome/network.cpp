// Construction, wiring and structural operations of the network genome, and
// its forward pass.
#include "genome/network.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "genome/activation.hpp"

namespace morvane {

namespace {

// inputs + outputs as a node count.  A sum that no int holds is refused the
// way the containers refuse a negative count, instead of overflowing.
int nodeCount(int inputs, int outputs) {
    const long long count = static_cast<long long>(inputs) + outputs;
    if (count > std::numeric_limits<int>::max()) {
        throw std::length_error("Network: inputs + outputs exceeds the largest node count");
    }
    return static_cast<int>(count);
}

}  // namespace

unsigned int randomDeviceSeed() { return static_cast<unsigned int>(entropy64()); }

Network::Network(int inputs_, int outputs_, bool recurrent_)
    : Network(inputs_, outputs_, recurrent_, nodeCount(inputs_, outputs_)) {}

Network::Network(int inputs_, int outputs_, bool recurrent_, int size_)
    : size(size_),
      inputs(inputs_),
      outputs(outputs_),
      recurrent(recurrent_),
      biases(static_cast<std::size_t>(size), 0.0),
      sums(static_cast<std::size_t>(size), 0.0),
      values(static_cast<std::size_t>(size), 0.0),
      activations(static_cast<std::size_t>(size), 0),
      weights(static_cast<std::size_t>(size), std::vector<double>(static_cast<std::size_t>(size), 0.0)),
      connections(static_cast<std::size_t>(size), std::vector<bool>(static_cast<std::size_t>(size), false)),
      engine(currentStream()()) {}

void Network::setSize(int n) {
    const auto count = static_cast<std::size_t>(n);
    // Build every container before touching the record, so that a failing
    // allocation leaves the network as it was.
    std::vector<double> newBiases(count, 0.0);
    std::vector<double> newSums(count, 0.0);
    std::vector<double> newValues(count, 0.0);
    std::vector<int> newActivations(count, 0);
    std::vector<std::vector<double>> newWeights(count, std::vector<double>(count, 0.0));
    std::vector<std::vector<bool>> newConnections(count, std::vector<bool>(count, false));
    size = n;
    biases = std::move(newBiases);
    sums = std::move(newSums);
    values = std::move(newValues);
    activations = std::move(newActivations);
    weights = std::move(newWeights);
    connections = std::move(newConnections);
}

void Network::initializeWeights() {
    for (int i = 0; i < size; ++i) {
        biases[i] = engine.normal();
        activations[i] = randomActivation();
    }
    for (int from = 0; from < size - outputs; ++from) {
        const int start = recurrent ? inputs : std::max(inputs, from + 1);
        for (int to = start; to < size; ++to) {
            weights[from][to] = engine.normal();
            connections[from][to] = true;
        }
    }
}

void Network::connect(int from, int to, double weight) {
    connections[from][to] = true;
    weights[from][to] = weight;
}

void Network::connect(int from, int to) {
    connect(from, to, engine.normal());
}

void Network::disconnect(int from, int to) {
    connections[from][to] = false;
    weights[from][to] = 0.0;
}

void Network::split(int from, int to, double bias, int activation) {
    disconnect(from, to);
    const int k = std::max(from + 1, inputs);
    const auto oldSize = static_cast<std::size_t>(size);

    biases.insert(biases.begin() + k, bias);
    sums.insert(sums.begin() + k, 0.0);
    values.insert(values.begin() + k, 0.0);
    activations.insert(activations.begin() + k, activation);
    weights.insert(weights.begin() + k, std::vector<double>(oldSize, 0.0));
    connections.insert(connections.begin() + k, std::vector<bool>(oldSize, false));
    for (std::size_t r = 0; r <= oldSize; ++r) {
        weights[r].insert(weights[r].begin() + k, 0.0);
        connections[r].insert(connections[r].begin() + k, false);
    }

    const int shiftedTarget = from < to ? to + 1 : to;
    connect(from, k);
    connect(k, shiftedTarget);
    size = size + 1;
}

Network Network::copy(const Network& source) {
    // Copied once, straight from the source; only the engine differs.
    Network result(source);
    result.engine = RandomStream(currentStream()());
    return result;
}

void Network::activateInPlace(const double* input) {
    std::copy(biases.begin(), biases.end(), sums.begin());
    for (int i = 0; i < size; ++i) {
        if (i < inputs) {
            values[i] = input[i];
            continue;
        }
        double s = sums[i];
        const int sourceEnd = recurrent ? size : i;
        for (int j = 0; j < sourceEnd; ++j) {
            if (connections[j][i]) {
                s = s + weights[j][i] * values[j];
                sums[i] = s;
            }
        }
        values[i] = activation_function(activations[i], s);
    }
}

std::vector<double> Network::activate(const std::vector<double>& input) {
    activateInPlace(input.data());
    return std::vector<double>(values.end() - outputs, values.end());
}

void Network::clear() { std::fill(values.begin(), values.end(), 0.0); }

}  // namespace morvane

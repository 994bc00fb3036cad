// A network's connections gathered per target node, for running many forward
// passes over an unchanged network.  The genome's dense matrices make every
// pass test every candidate pair; a plan tests them once and then touches
// only the connections that exist.
#pragma once

#include <vector>

#include "genome/network.hpp"

namespace morvane {

class ForwardPlan {
public:
    // Reads the structure and weights of `network`; the plan is valid until
    // the network's connections, weights or size change.
    explicit ForwardPlan(const Network& network);

    // Exactly Network::activateInPlace on the network the plan was made
    // from: the same additions in the same order, the same state updates.
    void activate(Network& network, const double* input) const;

private:
    // Sources of node i are entries firstSource[i] .. firstSource[i + 1] - 1
    // of `sources` and `weights`, in ascending source order.
    std::vector<int> firstSource;
    std::vector<int> sources;
    std::vector<double> weights;
};

}  // namespace morvane

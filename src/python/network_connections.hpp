// The connections of a network as a flat list, in the order in which
// get_connections shows them and the Keras export reads them.
#pragma once

#include <vector>

#include "genome/network.hpp"

namespace morvane {

struct Connection {
    int from;
    int to;
    double weight;
};

// Every connection, ascending by (from, to).
std::vector<Connection> connectionsOf(const Network& network);

}  // namespace morvane

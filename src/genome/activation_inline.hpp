// Inline definitions for activation.hpp: the dispatcher runs once per node in
// every forward pass, so it is kept visible to the optimiser.
#pragma once

#include <cmath>

namespace morvane {

inline double SIGMOID(double x) {
    // exp(-x) overflows to +inf for large negative x, giving exactly 0.0.
    const double e = std::exp(-x);
    return 1.0 / (e + 1.0);
}

inline double TANH(double x) { return std::tanh(x); }

// The comparison is false for NaN and -0.0, which therefore both give +0.0.
inline double RELU(double x) { return x > 0.0 ? x : 0.0; }

inline double LINEAR(double x) { return x; }

inline double activation_function(int id, double x) {
    switch (id) {
        case 0: return SIGMOID(x);
        case 1: return TANH(x);
        case 2: return RELU(x);
        case 3: return LINEAR(x);
        default: return 0.0;
    }
}

}  // namespace morvane

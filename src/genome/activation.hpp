// Activation functions of the network's nodes, chosen per node by a small
// integer id: 0 sigmoid, 1 tanh, 2 relu, 3 linear; 4 stands for a name that
// is none of these (it can arrive through the Keras import).
#pragma once

#include <array>
#include <string>

namespace morvane {

constexpr int ACTIVATION_COUNT = 4;
constexpr int UNKNOWN_ACTIVATION = 4;

// Names in id order; ids outside 0..3 have no entry.
extern const std::array<const char*, ACTIVATION_COUNT> activationNames;

inline double SIGMOID(double x);
inline double TANH(double x);
inline double RELU(double x);
inline double LINEAR(double x);

// Applies the function of `id` to x; any id outside 0..3 gives 0.0.
inline double activation_function(int id, double x);

// A uniformly drawn id from 0 to 3, from the calling thread's current stream.
int randomActivation();

// The id whose name equals `name` exactly, or UNKNOWN_ACTIVATION.
int nameToInt(const std::string& name);

// The name shown for an id, "unknown" for ids without a table entry.
const char* activationName(int id);

}  // namespace morvane

#include "genome/activation_inline.hpp"

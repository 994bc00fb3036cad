// Activation name table, the random activation draw and the name lookup.
#include "genome/activation.hpp"

#include "genome/random_stream.hpp"

namespace morvane {

const std::array<const char*, ACTIVATION_COUNT> activationNames = {"sigmoid", "tanh", "relu", "linear"};

int randomActivation() { return static_cast<int>(currentStream().below(ACTIVATION_COUNT)); }

int nameToInt(const std::string& name) {
    for (int id = 0; id < ACTIVATION_COUNT; ++id) {
        if (name == activationNames[id]) return id;
    }
    return UNKNOWN_ACTIVATION;
}

const char* activationName(int id) {
    if (id < 0 || id >= ACTIVATION_COUNT) return "unknown";
    return activationNames[id];
}

}  // namespace morvane

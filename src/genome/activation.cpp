// Activation name table, the random activation draw and the name lookup.
#include "genome/activation.hpp"

#include <cstdlib>
#include <ctime>

namespace morvane {

const std::array<const char*, ACTIVATION_COUNT> activationNames = {"sigmoid", "tanh", "relu", "linear"};

namespace {
// The activation draw seeds the C generator on its own first use, apart from
// the variation subsystem's flag, as both users were designed to.
bool activationRandNotSeeded = true;
}  // namespace

int randomActivation() {
    if (activationRandNotSeeded) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        activationRandNotSeeded = false;
    }
    return std::rand() % ACTIVATION_COUNT;
}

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

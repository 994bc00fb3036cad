// The random draws of the variation operators.
//
// Uniform and normal draws come from one MT19937 per thread, seeded once from
// the random device: seeding a fresh engine for every draw costs about a
// thousand times the draw itself, and the operators draw once per node and
// per connection.  A forked child reseeds before its first draw, so that
// worker processes never repeat their parent's or each other's stream.
#include "variation/random.hpp"

#include <pthread.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "genome/network.hpp"

namespace morvane {

namespace {

// Bumped in every forked child; an engine seeded under an older value was
// inherited from the parent and must not be used again.
std::atomic<unsigned long> forkGeneration{0};

void markEnginesStale() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

bool registerForkHandler() { return pthread_atfork(nullptr, nullptr, markEnginesStale) == 0; }

struct DrawEngine {
    std::mt19937 engine;
    unsigned long generation = 0;
    bool seeded = false;
};

std::mt19937& drawEngine() {
    // Registered before the first seeding, so that any engine a child could
    // inherit is already covered by the handler.
    static const bool forkHandlerRegistered = registerForkHandler();
    (void)forkHandlerRegistered;
    thread_local DrawEngine state;
    const unsigned long generation = forkGeneration.load(std::memory_order_relaxed);
    if (!state.seeded || state.generation != generation) {
        state.engine.seed(randomDeviceSeed());
        state.generation = generation;
        state.seeded = true;
    }
    return state.engine;
}

// The structural mutation operators seed the C generator with the time on
// their first pick; the activation draw keeps its own flag.
bool randSeeded = false;

}  // namespace

std::mt19937 freshEngine() { return std::mt19937(randomDeviceSeed()); }

double uniformDraw() {
    std::uniform_real_distribution<double> distribution(0.0, 1.0);
    const double c = distribution(drawEngine());
    // Rounding in the canonical draw can reach 1.0 in rare cases.
    if (c >= 1.0) return std::nextafter(1.0, 0.0);
    return c;
}

double normalDraw(double sigma) {
    // The standard distribution requires a positive deviation.  A zero
    // spread leaves the value exactly where it is; the spread of a NaN value
    // is NaN, and so is its perturbation.
    if (sigma == 0.0) return 0.0;
    if (std::isnan(sigma)) return sigma;
    // A fresh distribution per call: no spare polar-method value is carried
    // over to the next draw.
    std::normal_distribution<double> distribution(0.0, sigma);
    return distribution(drawEngine());
}

int randomIndex(int n) {
    if (!randSeeded) {
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        randSeeded = true;
    }
    return std::rand() % n;
}

}  // namespace morvane

// Cost of the variation subsystem's random draws: a draw from the running
// per-thread engine against a generator freshly seeded from the random
// device (what a shuffle pays once per generation).
#include <chrono>
#include <cstdio>

#include "variation/random.hpp"

namespace {

template <typename Work>
double nanosecondsPerCall(int calls, Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) work();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / calls;
}

}  // namespace

int main() {
    volatile double sink = 0.0;
    const double uniform = nanosecondsPerCall(2'000'000, [&] { sink = sink + morvane::uniformDraw(); });
    const double normal = nanosecondsPerCall(2'000'000, [&] { sink = sink + morvane::normalDraw(0.2); });
    const double fresh = nanosecondsPerCall(20'000, [&] { sink = sink + morvane::freshEngine()(); });
    std::printf("uniformDraw:          %8.1f ns\n", uniform);
    std::printf("normalDraw:           %8.1f ns\n", normal);
    std::printf("freshEngine + 1 draw: %8.1f ns\n", fresh);
    return 0;
}

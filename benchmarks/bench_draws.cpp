// Cost of the random draws: uniform, normal and index draws from the
// calling thread's current stream, and deriving a candidate's stream (what
// every task of a generation step pays once).
#include <chrono>
#include <cstdint>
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
    const double index = nanosecondsPerCall(2'000'000, [&] { sink = sink + morvane::randomIndex(37); });
    std::uint64_t position = 0;
    const double derived = nanosecondsPerCall(2'000'000, [&] {
        sink = sink + static_cast<double>(morvane::derivedStream(7, 3, ++position, morvane::StreamPurpose::Pair)());
    });
    std::printf("uniformDraw:          %8.1f ns\n", uniform);
    std::printf("normalDraw:           %8.1f ns\n", normal);
    std::printf("randomIndex:          %8.1f ns\n", index);
    std::printf("derivedStream + draw: %8.1f ns\n", derived);
    return 0;
}

// The random draws of the variation operators.  Every uniform, normal and
// index draw of mutation, crossover and selection goes through these few
// functions, and all of them draw from the calling thread's current stream
// (genome/random_stream.hpp), so the source of randomness is one place.  A
// loop that draws once per gene looks the stream up once and passes it.
#pragma once

#include <vector>

#include "genome/random_stream.hpp"

namespace morvane {

// A value in [0.0, 1.0), never 1.0.
inline double uniformDraw() { return currentStream().uniform(); }
// The same from `stream`, the current one looked up by the caller.
inline double uniformDraw(RandomStream& stream) { return stream.uniform(); }

// A value from the normal distribution with mean 0.0 and standard deviation
// `sigma` (>= 0); exactly 0.0 when sigma is 0.0, and NaN when it is NaN.
double normalDraw(double sigma);
// The same from `stream`, the current one looked up by the caller.
double normalDraw(RandomStream& stream, double sigma);

// A value in 0 .. n-1 (n >= 1), each equally likely.
int randomIndex(int n);

// A uniformly random permutation of `items`.
template <typename T>
void shuffleDraw(std::vector<T>& items) {
    shuffleWith(currentStream(), items);
}

}  // namespace morvane

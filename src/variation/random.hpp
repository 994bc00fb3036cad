// The random draws of the variation operators.  Every uniform, normal and
// index draw of mutation, crossover and selection goes through these few
// functions, so the source of randomness is one place.
#pragma once

#include <random>

namespace morvane {

// A new MT19937 seeded with one value from the system's random device, for
// one shuffle.
std::mt19937 freshEngine();

// A value in [0.0, 1.0), never 1.0.
double uniformDraw();

// A value from the normal distribution with mean 0.0 and standard deviation
// `sigma` (>= 0); exactly 0.0 when sigma is 0.0, and NaN when it is NaN.
double normalDraw(double sigma);

// A value in 0 .. n-1 (n >= 1) from the process-wide C generator, which is
// seeded with the time on the first call.
int randomIndex(int n);

}  // namespace morvane

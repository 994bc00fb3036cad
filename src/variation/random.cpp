// The random draws of the variation operators, on the calling thread's
// current stream.
#include "variation/random.hpp"

#include <cmath>

namespace morvane {

double normalDraw(double sigma) { return normalDraw(currentStream(), sigma); }

double normalDraw(RandomStream& stream, double sigma) {
    // A zero spread leaves the value exactly where it is; the spread of a
    // NaN value is NaN, and so is its perturbation.
    if (sigma == 0.0) return 0.0;
    if (std::isnan(sigma)) return sigma;
    // Adding 0.0 turns a negative zero into a positive one.
    return stream.normal() * sigma + 0.0;
}

int randomIndex(int n) { return static_cast<int>(currentStream().below(static_cast<std::uint64_t>(n))); }

}  // namespace morvane

// Activation functions over a run of values at once, for the forward
// kernels.  tanh and the exponential inside sigmoid come from glibc's vector
// math library (libmvec), its AVX2 or SSE2 variant chosen once at run time;
// without it they fall back to the scalar C library.  Results may then differ
// from the scalar functions by up to 4 units in the last place (measured over
// the whole range of doubles by the engine tests); NaN, the infinities, both
// zeros and sigmoid's exact 0.0 and 1.0 are the scalar functions' own, and
// relu and linear are exact.
#pragma once

#include <cstddef>
#include <string>

namespace morvane {

// out[k] = activation_function(id, in[k]) for k < count (up to a few ulp for
// sigmoid and tanh).  `in` and `out` may be the same array.
void activateBlock(int id, const double* in, double* out, std::size_t count);

// Which implementation activateBlock uses: "avx2", "sse2" or "scalar".
const char* activationBlockVariant();

// Switches to `variant` ("avx2", "sse2" or "scalar") when this machine has
// it; false (nothing changed) otherwise.  For tests: not to be called while
// another thread computes activations.
bool selectActivationBlockVariant(const std::string& variant);

}  // namespace morvane

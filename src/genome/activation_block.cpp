// Vectorised activations through glibc's libmvec.
//
// tanh is computed from the library's expm1 as expm1(2|x|) / (expm1(2|x|) + 2)
// with the sign of x, and 1 beyond |x| > 22 as the C library gives: at most 4
// ulp from the C library's tanh like the library's own vector tanh, which
// measured twice as slow here.  Sigmoid is 1 / (exp(-x) + 1) as the scalar
// function computes it.
//
// The library is opened at run time rather than linked: its vector expm1
// exists only since glibc 2.35, and a module linked against it would not
// load on an older system.  Every element is computed by a vector call, the
// last partial group through a padded buffer, so an element's result never
// depends on its position in the run (predict and evaluate cut runs
// differently and must agree exactly).
#include "genome/activation_block.hpp"

#include <dlfcn.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "genome/activation.hpp"

namespace morvane {

namespace {

using Vector4 = __m256d (*)(__m256d);
using Vector2 = __m128d (*)(__m128d);

struct VectorMath {
    Vector4 expm1_4 = nullptr;
    Vector4 exp4 = nullptr;
    Vector2 expm1_2 = nullptr;
    Vector2 exp2 = nullptr;
    const char* variant = "scalar";
};

template <typename Function>
Function lookUp(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

VectorMath loadVectorMath(bool allowAvx2, bool allowSse2) {
    VectorMath math;
    if (!allowSse2) return math;
    void* library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return math;
    __builtin_cpu_init();
    if (allowAvx2 && __builtin_cpu_supports("avx2")) {
        math.expm1_4 = lookUp<Vector4>(library, "_ZGVdN4v_expm1");
        math.exp4 = lookUp<Vector4>(library, "_ZGVdN4v_exp");
        if (math.expm1_4 != nullptr && math.exp4 != nullptr) {
            math.variant = "avx2";
            return math;
        }
    }
    math.expm1_2 = lookUp<Vector2>(library, "_ZGVbN2v_expm1");
    math.exp2 = lookUp<Vector2>(library, "_ZGVbN2v_exp");
    if (math.expm1_2 != nullptr && math.exp2 != nullptr) math.variant = "sse2";
    return math;
}

VectorMath& vectorMath() {
    static VectorMath math = loadVectorMath(true, true);
    return math;
}

// Sigmoid as the scalar function computes it: 1 / (exp(-x) + 1).
__attribute__((target("avx2"))) __m256d sigmoid4(Vector4 exp4, __m256d x) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d e = exp4(_mm256_xor_pd(x, _mm256_set1_pd(-0.0)));
    return _mm256_div_pd(one, _mm256_add_pd(e, one));
}

__attribute__((target("avx2"))) __m256d tanh4(Vector4 expm1_4, __m256d x) {
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d magnitude = _mm256_andnot_pd(sign, x);
    const __m256d e = expm1_4(_mm256_add_pd(magnitude, magnitude));
    __m256d r = _mm256_div_pd(e, _mm256_add_pd(e, _mm256_set1_pd(2.0)));
    // Beyond 22 the quotient would overflow to inf / inf; NaN compares false.
    r = _mm256_blendv_pd(r, _mm256_set1_pd(1.0), _mm256_cmp_pd(magnitude, _mm256_set1_pd(22.0), _CMP_GT_OQ));
    return _mm256_or_pd(r, _mm256_and_pd(x, sign));
}

__attribute__((target("avx2"))) void runAvx2(const VectorMath& math, bool sigmoid, const double* in, double* out,
                                             std::size_t count) {
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256d x = _mm256_loadu_pd(in + k);
        _mm256_storeu_pd(out + k, sigmoid ? sigmoid4(math.exp4, x) : tanh4(math.expm1_4, x));
    }
    if (k == count) return;
    alignas(32) double padded[4] = {0.0, 0.0, 0.0, 0.0};
    std::copy(in + k, in + count, padded);
    const __m256d x = _mm256_load_pd(padded);
    _mm256_store_pd(padded, sigmoid ? sigmoid4(math.exp4, x) : tanh4(math.expm1_4, x));
    std::copy(padded, padded + (count - k), out + k);
}

__m128d sigmoid2(Vector2 exp2, __m128d x) {
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d e = exp2(_mm_xor_pd(x, _mm_set1_pd(-0.0)));
    return _mm_div_pd(one, _mm_add_pd(e, one));
}

__m128d tanh2(Vector2 expm1_2, __m128d x) {
    const __m128d sign = _mm_set1_pd(-0.0);
    const __m128d magnitude = _mm_andnot_pd(sign, x);
    const __m128d e = expm1_2(_mm_add_pd(magnitude, magnitude));
    const __m128d r = _mm_div_pd(e, _mm_add_pd(e, _mm_set1_pd(2.0)));
    // SSE2 has no blend: select with masks.
    const __m128d beyond = _mm_cmpgt_pd(magnitude, _mm_set1_pd(22.0));
    const __m128d clipped = _mm_or_pd(_mm_and_pd(beyond, _mm_set1_pd(1.0)), _mm_andnot_pd(beyond, r));
    return _mm_or_pd(clipped, _mm_and_pd(x, sign));
}

void runSse2(const VectorMath& math, bool sigmoid, const double* in, double* out, std::size_t count) {
    std::size_t k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m128d x = _mm_loadu_pd(in + k);
        _mm_storeu_pd(out + k, sigmoid ? sigmoid2(math.exp2, x) : tanh2(math.expm1_2, x));
    }
    if (k == count) return;
    alignas(16) double padded[2] = {in[k], 0.0};
    const __m128d x = _mm_load_pd(padded);
    _mm_store_pd(padded, sigmoid ? sigmoid2(math.exp2, x) : tanh2(math.expm1_2, x));
    out[k] = padded[0];
}

void runTranscendental(bool sigmoid, const double* in, double* out, std::size_t count) {
    const VectorMath& math = vectorMath();
    if (math.expm1_4 != nullptr) {
        runAvx2(math, sigmoid, in, out, count);
    } else if (math.expm1_2 != nullptr) {
        runSse2(math, sigmoid, in, out, count);
    } else {
        for (std::size_t k = 0; k < count; ++k) out[k] = sigmoid ? SIGMOID(in[k]) : TANH(in[k]);
    }
}

}  // namespace

void activateBlock(int id, const double* in, double* out, std::size_t count) {
    switch (id) {
        case 0:
            runTranscendental(true, in, out, count);
            return;
        case 1:
            runTranscendental(false, in, out, count);
            return;
        case 2:
            for (std::size_t k = 0; k < count; ++k) out[k] = RELU(in[k]);
            return;
        case 3:
            if (in != out) std::copy(in, in + count, out);
            return;
        default:
            std::fill(out, out + count, 0.0);
            return;
    }
}

const char* activationBlockVariant() { return vectorMath().variant; }

bool selectActivationBlockVariant(const std::string& variant) {
    const VectorMath math = loadVectorMath(variant == "avx2", variant != "scalar");
    if (variant != math.variant) return false;
    vectorMath() = math;
    return true;
}

}  // namespace morvane

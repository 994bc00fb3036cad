// Vectorised activations through glibc's libmvec.
//
// The library is opened at run time rather than linked: its vector tanh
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

#include "genome/activation.hpp"

namespace morvane {

namespace {

using Vector4 = __m256d (*)(__m256d);
using Vector2 = __m128d (*)(__m128d);

struct VectorMath {
    Vector4 tanh4 = nullptr;
    Vector4 exp4 = nullptr;
    Vector2 tanh2 = nullptr;
    Vector2 exp2 = nullptr;
    const char* variant = "scalar";
};

template <typename Function>
Function lookUp(void* library, const char* name) {
    return reinterpret_cast<Function>(dlsym(library, name));
}

VectorMath loadVectorMath() {
    VectorMath math;
    void* library = dlopen("libmvec.so.1", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return math;
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        math.tanh4 = lookUp<Vector4>(library, "_ZGVdN4v_tanh");
        math.exp4 = lookUp<Vector4>(library, "_ZGVdN4v_exp");
        if (math.tanh4 != nullptr && math.exp4 != nullptr) {
            math.variant = "avx2";
            return math;
        }
    }
    math.tanh2 = lookUp<Vector2>(library, "_ZGVbN2v_tanh");
    math.exp2 = lookUp<Vector2>(library, "_ZGVbN2v_exp");
    if (math.tanh2 != nullptr && math.exp2 != nullptr) math.variant = "sse2";
    return math;
}

const VectorMath& vectorMath() {
    static const VectorMath math = loadVectorMath();
    return math;
}

// Sigmoid as the scalar function computes it: 1 / (exp(-x) + 1).
__attribute__((target("avx2"))) __m256d sigmoid4(Vector4 exp4, __m256d x) {
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d e = exp4(_mm256_xor_pd(x, _mm256_set1_pd(-0.0)));
    return _mm256_div_pd(one, _mm256_add_pd(e, one));
}

__attribute__((target("avx2"))) void runAvx2(const VectorMath& math, bool sigmoid, const double* in, double* out,
                                             std::size_t count) {
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const __m256d x = _mm256_loadu_pd(in + k);
        _mm256_storeu_pd(out + k, sigmoid ? sigmoid4(math.exp4, x) : math.tanh4(x));
    }
    if (k == count) return;
    alignas(32) double padded[4] = {0.0, 0.0, 0.0, 0.0};
    std::copy(in + k, in + count, padded);
    const __m256d x = _mm256_load_pd(padded);
    _mm256_store_pd(padded, sigmoid ? sigmoid4(math.exp4, x) : math.tanh4(x));
    std::copy(padded, padded + (count - k), out + k);
}

__m128d sigmoid2(Vector2 exp2, __m128d x) {
    const __m128d one = _mm_set1_pd(1.0);
    const __m128d e = exp2(_mm_xor_pd(x, _mm_set1_pd(-0.0)));
    return _mm_div_pd(one, _mm_add_pd(e, one));
}

void runSse2(const VectorMath& math, bool sigmoid, const double* in, double* out, std::size_t count) {
    std::size_t k = 0;
    for (; k + 2 <= count; k += 2) {
        const __m128d x = _mm_loadu_pd(in + k);
        _mm_storeu_pd(out + k, sigmoid ? sigmoid2(math.exp2, x) : math.tanh2(x));
    }
    if (k == count) return;
    alignas(16) double padded[2] = {in[k], 0.0};
    const __m128d x = _mm_load_pd(padded);
    _mm_store_pd(padded, sigmoid ? sigmoid2(math.exp2, x) : math.tanh2(x));
    out[k] = padded[0];
}

void runTranscendental(bool sigmoid, const double* in, double* out, std::size_t count) {
    const VectorMath& math = vectorMath();
    if (math.tanh4 != nullptr) {
        runAvx2(math, sigmoid, in, out, count);
    } else if (math.tanh2 != nullptr) {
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

}  // namespace morvane

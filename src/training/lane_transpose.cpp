// The reordering of lane_transpose.hpp: four lanes by four values at a time
// through AVX2 shuffles when the processor has them, one value at a time
// otherwise and for what is left over.
#include "training/lane_transpose.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace morvane {

namespace {

// __builtin_cpu_init fills the compiler's record of processor features that __builtin_cpu_supports
// reads, so the answer is right even when this runs before that record has been filled in by the
// usual start-up code.
bool hasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

bool transposesInVectors() {
    // The function-local static is set once, thread-safely, on the first call, so the choice
    // between vector and scalar paths stays fixed for the process.
    static const bool avx2 = hasAvx2();
    return avx2;
}

// to[j][k] = from[k][j] for j, k < 4.
__attribute__((target("avx2"))) inline void transpose4(const double* f0, const double* f1, const double* f2,
                                                       const double* f3, double* t0, double* t1, double* t2,
                                                       double* t3) {
    const __m256d r0 = _mm256_loadu_pd(f0);
    const __m256d r1 = _mm256_loadu_pd(f1);
    const __m256d r2 = _mm256_loadu_pd(f2);
    const __m256d r3 = _mm256_loadu_pd(f3);
    // Pairs within each 128-bit half first, then the halves.
    const __m256d low01 = _mm256_unpacklo_pd(r0, r1);
    const __m256d high01 = _mm256_unpackhi_pd(r0, r1);
    const __m256d low23 = _mm256_unpacklo_pd(r2, r3);
    const __m256d high23 = _mm256_unpackhi_pd(r2, r3);
    // With r0 = a0 a1 a2 a3, r1 = b0 b1 b2 b3 and so on, low01 is a0 b0 a2 b2 and low23 is c0 d0
    // c2 d2; 0x20 joins their low halves into a0 b0 c0 d0 (column 0), 0x31 their high halves into
    // a2 b2 c2 d2 (column 2).
    _mm256_storeu_pd(t0, _mm256_permute2f128_pd(low01, low23, 0x20));
    _mm256_storeu_pd(t1, _mm256_permute2f128_pd(high01, high23, 0x20));
    _mm256_storeu_pd(t2, _mm256_permute2f128_pd(low01, low23, 0x31));
    _mm256_storeu_pd(t3, _mm256_permute2f128_pd(high01, high23, 0x31));
}

// The lanes below the returned count, in tiles of four by four.
__attribute__((target("avx2"))) std::size_t gatherTiles(const char* first, std::int64_t laneStride,
                                                         std::int64_t count, std::size_t lanes, double* rows,
                                                         std::size_t rowStride) {
    // Reached only when each lane's values are consecutive doubles, so four of them load as one
    // unaligned vector; b ends at lanes rounded down to four, e.g. 8 for 10 lanes, and the caller
    // moves lanes 8 and 9 itself.
    std::size_t b = 0;
    for (; b + 4 <= lanes; b += 4) {
        const auto* l0 = reinterpret_cast<const double*>(first + static_cast<std::int64_t>(b) * laneStride);
        const auto* l1 = reinterpret_cast<const double*>(first + static_cast<std::int64_t>(b + 1) * laneStride);
        const auto* l2 = reinterpret_cast<const double*>(first + static_cast<std::int64_t>(b + 2) * laneStride);
        const auto* l3 = reinterpret_cast<const double*>(first + static_cast<std::int64_t>(b + 3) * laneStride);
        std::int64_t i = 0;
        for (; i + 4 <= count; i += 4) {
            // Value i of the four lanes lands in columns b .. b+3 of row i; the next three values
            // go to rows rowStride doubles further on.
            double* row = rows + static_cast<std::size_t>(i) * rowStride + b;
            transpose4(l0 + i, l1 + i, l2 + i, l3 + i, row, row + rowStride, row + 2 * rowStride,
                       row + 3 * rowStride);
        }
        // Values left when count is not a multiple of four, e.g. 4, 5 and 6 for count 7, one at a
        // time for these four lanes.
        for (; i < count; ++i) {
            // The data need not be aligned to doubles: copied as bytes.
            double* row = rows + static_cast<std::size_t>(i) * rowStride + b;
            std::memcpy(row, l0 + i, sizeof(double));
            std::memcpy(row + 1, l1 + i, sizeof(double));
            std::memcpy(row + 2, l2 + i, sizeof(double));
            std::memcpy(row + 3, l3 + i, sizeof(double));
        }
    }
    return b;
}

__attribute__((target("avx2"))) std::size_t scatterTiles(const double* const* rows, std::int64_t count,
                                                          std::size_t lanes, double* out, std::size_t laneStride) {
    std::size_t b = 0;
    for (; b + 4 <= lanes; b += 4) {
        // Output lanes lie laneStride doubles apart; rows[o] holds output o for every lane next to
        // each other.
        double* l0 = out + b * laneStride;
        double* l1 = l0 + laneStride;
        double* l2 = l1 + laneStride;
        double* l3 = l2 + laneStride;
        std::int64_t o = 0;
        for (; o + 4 <= count; o += 4) {
            transpose4(rows[o] + b, rows[o + 1] + b, rows[o + 2] + b, rows[o + 3] + b, l0 + o, l1 + o, l2 + o,
                       l3 + o);
        }
        // For count 7 the tiles cover 0..3, this loop 4..5 and the last loop 6.
        for (; o + 2 <= count; o += 2) {
            // Two values of four lanes: pairs within each 128-bit half.
            const __m256d first = _mm256_loadu_pd(rows[o] + b);
            const __m256d second = _mm256_loadu_pd(rows[o + 1] + b);
            const __m256d even = _mm256_unpacklo_pd(first, second);
            const __m256d odd = _mm256_unpackhi_pd(first, second);
            // even holds lane 0 of both outputs in its low half and lane 2 in its high half; odd
            // holds lanes 1 and 3.
            _mm_storeu_pd(l0 + o, _mm256_castpd256_pd128(even));
            _mm_storeu_pd(l1 + o, _mm256_castpd256_pd128(odd));
            _mm_storeu_pd(l2 + o, _mm256_extractf128_pd(even, 1));
            _mm_storeu_pd(l3 + o, _mm256_extractf128_pd(odd, 1));
        }
        for (; o < count; ++o) {
            const double* row = rows[o] + b;
            l0[o] = row[0];
            l1[o] = row[1];
            l2[o] = row[2];
            l3[o] = row[3];
        }
    }
    return b;
}

// The part from the first 32-byte boundary of `to` on, in whole vectors.
__attribute__((target("avx2"))) std::size_t streamVectors(const double* from, double* to, std::size_t count) {
    // _mm256_stream_pd needs a 32-byte-aligned address; if `to` is not even aligned to doubles, no
    // index reaches such a boundary and the caller copies everything.
    const auto misaligned = reinterpret_cast<std::uintptr_t>(to) % 32;
    if (misaligned % sizeof(double) != 0) return 0;
    // E.g. to % 32 == 8: three doubles are copied normally so that to + 3 is aligned; min keeps a
    // short count from overrunning.
    const std::size_t head = std::min(count, misaligned == 0 ? 0 : (32 - misaligned) / sizeof(double));
    std::memcpy(to, from, head * sizeof(double));
    std::size_t i = head;
    for (; i + 4 <= count; i += 4) _mm256_stream_pd(to + i, _mm256_loadu_pd(from + i));
    // Streaming stores are weakly ordered; the fence orders them before any later store.
    _mm_sfence();
    // The tail of fewer than four doubles is left to the caller: count 10 with head 3 streams 3..6
    // and returns 7.
    return i;
}

}  // namespace

void copyPastCaches(const double* from, double* to, std::size_t count) {
    if (count == 0) return;  // `from` may then be null, which memcpy must never see
    // Without AVX2 nothing is streamed and memcpy copies the whole range.
    const std::size_t streamed = transposesInVectors() ? streamVectors(from, to, count) : 0;
    std::memcpy(to + streamed, from + streamed, (count - streamed) * sizeof(double));
}

void gatherRows(const char* first, std::int64_t laneStride, std::int64_t valueStride, std::int64_t count,
                std::size_t lanes, double* rows, std::size_t rowStride) {
    std::size_t b = 0;
    // Tiles need consecutive doubles in each lane; any other stride goes value by value below.
    if (valueStride == static_cast<std::int64_t>(sizeof(double)) && transposesInVectors()) {
        b = gatherTiles(first, laneStride, count, lanes, rows, rowStride);
    }
    for (; b < lanes; ++b) {
        const char* sample = first + static_cast<std::int64_t>(b) * laneStride;
        for (std::int64_t i = 0; i < count; ++i) {
            // memcpy because `first` is a byte pointer whose values need not be aligned to
            // doubles.
            std::memcpy(rows + static_cast<std::size_t>(i) * rowStride + b, sample + i * valueStride, sizeof(double));
        }
    }
}

void scatterRows(const double* const* rows, std::int64_t count, std::size_t lanes, double* out,
                 std::size_t laneStride) {
    std::size_t b = transposesInVectors() ? scatterTiles(rows, count, lanes, out, laneStride) : 0;
    // The lanes past the last whole group of four, or all of them without AVX2.
    for (; b < lanes; ++b) {
        double* lane = out + b * laneStride;
        for (std::int64_t o = 0; o < count; ++o) lane[o] = rows[o][b];
    }
}

}  // namespace morvane

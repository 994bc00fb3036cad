// Random streams: the generator every draw of the library comes from, the
// derivation of independent streams from a run's key, the current stream of
// each thread, and the process master that hands out run keys.
//
// A run (an evolution, a new model, a mutation called from Python) takes one
// key from the process master.  Every candidate of the run draws from its
// own stream, derived from (run key, step, index, purpose); draws that
// concern the whole population come from the run's own stream on the
// calling thread.  Which thread does the work therefore never changes a
// result.  The master is seeded by seedMaster(), otherwise from the OS
// entropy source, once per process and again in every forked child.
#pragma once

#include <bit>
#include <cstdint>
#include <vector>

namespace morvane {

// SplitMix64's increment, and its output function: a bijection of 64-bit
// values whose every output bit depends on every input bit.
inline constexpr std::uint64_t GOLDEN_GAMMA = 0x9e3779b97f4a7c15ULL;

inline std::uint64_t mix64(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// xoshiro256++ (Blackman and Vigna): 32 bytes of state, period 2^256 - 1.
// The state is filled from a 64-bit seed by SplitMix64, as its authors
// recommend, so that no seed gives the all-zero state.
class RandomStream {
public:
    using result_type = std::uint64_t;

    // A fixed seed: for records that never draw before they are replaced.
    RandomStream();
    explicit RandomStream(std::uint64_t seed) {
        // Every generation step seeds several streams per candidate: kept
        // inline, as the mixer is.
        std::uint64_t state = seed;
        for (std::uint64_t& word : s) {
            state += GOLDEN_GAMMA;
            word = mix64(state);
        }
    }

    std::uint64_t operator()() {
        const std::uint64_t result = rotl(s[0] + s[3], 23) + s[0];
        const std::uint64_t t = s[1] << 17;
        s[2] ^= s[0];
        s[3] ^= s[1];
        s[1] ^= s[2];
        s[0] ^= s[3];
        s[2] ^= t;
        s[3] = rotl(s[3], 45);
        return result;
    }

    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return ~result_type{0}; }

    // 53 random bits scaled into [0.0, 1.0): never 1.0.
    double uniform() { return static_cast<double>((*this)() >> 11) * 0x1.0p-53; }

    // A standard normal value (NumPy's ziggurat).
    double normal();

    // A value in 0 .. n-1 for n >= 1, every value equally likely: NumPy's
    // masked rejection sampling (no modulo bias), which takes a 32-bit draw
    // (the upper half of one step) while n - 1 fits in 32 bits.  Written
    // here rather than called through NumPy's record of function pointers:
    // tournaments, shuffles and structural picks draw it for every child.
    std::uint64_t below(std::uint64_t n) {
        const std::uint64_t max = n - 1;
        if (max == 0) return 0;
        const std::uint64_t mask = ~std::uint64_t{0} >> std::countl_zero(max);
        std::uint64_t value;
        if (max <= 0xffffffffULL) {
            do value = ((*this)() >> 32) & mask;
            while (value > max);
        } else {
            do value = (*this)() & mask;
            while (value > max);
        }
        return value;
    }

    void discard(std::uint64_t count) {
        for (std::uint64_t i = 0; i < count; ++i) (*this)();
    }

    bool operator==(const RandomStream&) const = default;

    std::uint64_t s[4];

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
};

// A uniformly random permutation of `items` (Fisher-Yates, from the end).
template <typename T>
void shuffleWith(RandomStream& stream, std::vector<T>& items) {
    for (std::size_t k = items.size(); k > 1; --k) {
        const std::size_t j = static_cast<std::size_t>(stream.below(k));
        if (j != k - 1) std::swap(items[k - 1], items[j]);
    }
}


// What a derived stream is for, so that two uses of the same position in a
// run never share a stream.
enum class StreamPurpose : std::uint64_t {
    Run = 1,
    InitialMember = 2,
    Pair = 3,
    ChildMutation = 4,
    Search = 5,
    // The caller's own code run between steps (training callbacks).
    Caller = 6,
};

// The streams of one step of a run.  The part of the derivation that
// depends on the run and the step alone is done once; a generation derives
// several streams per child.
class StepStreams {
public:
    StepStreams(std::uint64_t runKey, std::uint64_t step)
        : prefix_(mix64(mix64(runKey + GOLDEN_GAMMA) ^ mix64(step + 2 * GOLDEN_GAMMA))) {}

    // Each coordinate is absorbed through the mixer, so that neighbouring
    // steps or indices give unrelated seeds.
    RandomStream operator()(std::uint64_t index, StreamPurpose purpose) const {
        const std::uint64_t h = mix64(prefix_ ^ mix64(index + 3 * GOLDEN_GAMMA));
        return RandomStream(mix64(h ^ mix64(static_cast<std::uint64_t>(purpose) + 4 * GOLDEN_GAMMA)));
    }

private:
    std::uint64_t prefix_;
};

// The stream of one candidate or pair of a run.
inline RandomStream derivedStream(std::uint64_t runKey, std::uint64_t step, std::uint64_t index,
                                  StreamPurpose purpose) {
    return StepStreams(runKey, step)(index, purpose);
}

namespace detail {
// The innermost live StreamScope's stream on this thread, or null.
extern thread_local constinit RandomStream* scopedStream;
// The thread's own stream, derived again after the master is reseeded.
RandomStream& threadOwnStream();
}  // namespace detail

// The stream the calling thread draws from: the one set by the innermost
// live StreamScope, otherwise the thread's own stream (derived from the
// process master, and derived again after the master is reseeded).  Inline:
// mutation and crossover look it up for nearly every draw decision.
inline RandomStream& currentStream() {
    RandomStream* scoped = detail::scopedStream;
    return scoped != nullptr ? *scoped : detail::threadOwnStream();
}

// Makes `stream` the calling thread's current stream for the scope's life.
class StreamScope {
public:
    explicit StreamScope(RandomStream& stream);
    ~StreamScope();
    StreamScope(const StreamScope&) = delete;
    StreamScope& operator=(const StreamScope&) = delete;

private:
    RandomStream* previous_;
};

// A stream of its own for one call from outside (a new model, say): keyed
// by the process master, and the calling thread's current stream for the
// scope's life.
class RunStreamScope {
public:
    RunStreamScope();
    // The same keyed by `runKey` (a call's own seed), leaving the master alone.
    explicit RunStreamScope(std::uint64_t runKey);
    RunStreamScope(const RunStreamScope&) = delete;
    RunStreamScope& operator=(const RunStreamScope&) = delete;

private:
    RandomStream stream_;
    StreamScope scope_;
};

// Seeds the process master from the 32-bit words of a seed (least
// significant first); equal word lists give equal runs.
void seedMaster(const std::vector<std::uint32_t>& words);

// Seeds the process master from the OS entropy source.
void seedMasterFromEntropy();

// A new run key: the next value of the process master.
std::uint64_t nextRunKey();

// The run key that a call given its own seed (its 32-bit words, as for
// seedMaster) uses: the first key of a master seeded with those words.  So
// the call runs exactly as the first run after seedMaster(words) would,
// and the master is left untouched.
std::uint64_t runKeyFromSeed(const std::vector<std::uint32_t>& words);

// 64 bits from the OS entropy source (one system call).
std::uint64_t entropy64();

}  // namespace morvane

// The generator, stream derivation, the per-thread current stream and the
// process master with its fork handling.
//
// The normal draw is NumPy's own (its C random library, libnpyrandom, which
// has no Python in it): a ziggurat, reached through NumPy's bit-generator
// record.  The bounded index (the header) repeats NumPy's masked rejection.
#include "genome/random_stream.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>

#include "numpy/random/bitgen.h"

extern "C" {
double random_standard_normal(bitgen_t* bitgen_state);
}

namespace morvane {

namespace {

// NumPy's distributions read bits through a record of function pointers.
std::uint64_t nextUint64(void* stream) { return (*static_cast<RandomStream*>(stream))(); }
std::uint32_t nextUint32(void* stream) { return static_cast<std::uint32_t>((*static_cast<RandomStream*>(stream))() >> 32); }
double nextDouble(void* stream) { return static_cast<RandomStream*>(stream)->uniform(); }

bitgen_t bitGeneratorOf(RandomStream& stream) { return bitgen_t{&stream, nextUint64, nextUint32, nextDouble, nextUint64}; }

// ---------------------------------------------------------------------------
// The process master

struct Master {
    std::mutex lock;
    RandomStream stream{entropy64()};
    bool seededByUser = false;
    std::uint64_t forks = 0;
};

// Bumped whenever the master is reseeded: the threads' own streams derived
// from an older master are derived again before their next draw.
std::atomic<std::uint64_t> masterGeneration{1};

Master& master();

void lockMasterBeforeFork() {
    Master& m = master();
    m.lock.lock();
    ++m.forks;
}

void unlockMasterInParent() { master().lock.unlock(); }

// A child never repeats its parent's streams.  After set_random_seed it gets
// a master derived from the parent's state and the parent's fork count, so a
// seeded program's children are reproducible and differ from each other;
// otherwise fresh entropy.
void reseedMasterInChild() {
    Master& m = master();
    if (m.seededByUser) {
        m.stream = RandomStream(mix64(m.stream() ^ mix64(m.forks)));
    } else {
        m.stream = RandomStream(entropy64());
    }
    masterGeneration.fetch_add(1, std::memory_order_relaxed);
    m.lock.unlock();
}

Master& master() {
    static Master* const instance = [] {
        auto* created = new Master();
        pthread_atfork(lockMasterBeforeFork, unlockMasterInParent, reseedMasterInChild);
        return created;
    }();
    return *instance;
}

// ---------------------------------------------------------------------------
// Per-thread streams

struct ThreadStream {
    RandomStream stream;
    std::uint64_t generation = 0;
};

thread_local ThreadStream threadStream;

}  // namespace

RandomStream::RandomStream() : RandomStream(0) {}

double RandomStream::normal() {
    bitgen_t bits = bitGeneratorOf(*this);
    return random_standard_normal(&bits);
}

namespace detail {

thread_local constinit RandomStream* scopedStream = nullptr;

RandomStream& threadOwnStream() {
    const std::uint64_t generation = masterGeneration.load(std::memory_order_relaxed);
    if (threadStream.generation != generation) {
        threadStream.stream = RandomStream(nextRunKey());
        threadStream.generation = generation;
    }
    return threadStream.stream;
}

}  // namespace detail

StreamScope::StreamScope(RandomStream& stream) : previous_(detail::scopedStream) { detail::scopedStream = &stream; }

StreamScope::~StreamScope() { detail::scopedStream = previous_; }

RunStreamScope::RunStreamScope() : RunStreamScope(nextRunKey()) {}

RunStreamScope::RunStreamScope(std::uint64_t runKey)
    : stream_(derivedStream(runKey, 0, 0, StreamPurpose::Run)), scope_(stream_) {}

namespace {

// The master's stream for a seed.  The word count is absorbed too, so that
// a seed and the same seed with a zero word appended differ.
RandomStream masterStreamFor(const std::vector<std::uint32_t>& words) {
    std::uint64_t h = mix64(words.size() + GOLDEN_GAMMA);
    for (std::uint32_t word : words) h = mix64(h ^ mix64(word + GOLDEN_GAMMA));
    return RandomStream(h);
}

}  // namespace

std::uint64_t runKeyFromSeed(const std::vector<std::uint32_t>& words) { return masterStreamFor(words)(); }

void seedMaster(const std::vector<std::uint32_t>& words) {
    const RandomStream seeded = masterStreamFor(words);
    Master& m = master();
    std::lock_guard<std::mutex> guard(m.lock);
    m.stream = seeded;
    m.seededByUser = true;
    m.forks = 0;
    masterGeneration.fetch_add(1, std::memory_order_relaxed);
}

void seedMasterFromEntropy() {
    Master& m = master();
    std::lock_guard<std::mutex> guard(m.lock);
    m.stream = RandomStream(entropy64());
    m.seededByUser = false;
    masterGeneration.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t nextRunKey() {
    Master& m = master();
    std::lock_guard<std::mutex> guard(m.lock);
    return m.stream();
}

std::uint64_t entropy64() {
    std::uint64_t value = 0;
    if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
    // Without getrandom (old kernels, seccomp filters) the library's device
    // still reaches the OS source.
    std::random_device device;
    value = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    return value ^ mix64(static_cast<std::uint64_t>(getpid()));
}

}  // namespace morvane

// The fixed pool of worker threads behind parallelFor.
//
// One loop at a time owns the pool (`busy`); a loop that finds it taken runs
// on its own thread.  Workers sleep on a condition variable between loops
// and take indices from a shared counter, so uneven tasks balance out.
#include "training/thread_pool.hpp"

#include "training/interruption.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morvane {

namespace {

using Clock = std::chrono::steady_clock;

// How long a thread that has run out of work watches for more before it
// sleeps.  A generation step is a few loops microseconds apart, and waking a
// sleeping thread costs tens of microseconds on an idle machine and far more
// on a busy one: without this, the caller would finish short loops alone.
constexpr auto SPIN = std::chrono::microseconds(300);

// Watches `done` until it answers true or SPIN has passed.
template <typename Done>
bool spinUntil(Done done) {
    const Clock::time_point end = Clock::now() + SPIN;
    for (unsigned k = 0;; ++k) {
        if (done()) return true;
        if ((k & 63) == 0 && Clock::now() >= end) return false;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

// One loop as the workers see it.
struct Loop {
    const std::function<void(std::size_t)>* task = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> cancelled{false};
    // Whether a poll may cancel the loop: its tasks then watch `cancelled`.
    bool polled = false;
    std::mutex errorLock;
    std::size_t errorIndex = 0;
    std::exception_ptr error;

    // Runs tasks until none is left or the loop is cancelled.  `poll`, when
    // given (on the calling thread), is asked between tasks about every
    // POLL_INTERVAL; a false answer cancels the loop.
    void drain(const std::function<bool()>& poll, Clock::time_point& lastPoll) {
        while (!cancelled.load(std::memory_order_relaxed)) {
            if (poll && Clock::now() - lastPoll >= POLL_INTERVAL) {
                if (!askPoll(poll)) {
                    cancelled.store(true);
                    return;
                }
                lastPoll = Clock::now();
            }
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            runOne(i);
        }
    }

    // A worker's share: no poll of its own; its tasks watch `cancelled`.
    void work() {
        Clock::time_point neverPolled{};
        const InterruptionWatch watch(nullptr, neverPolled, polled ? &cancelled : nullptr);
        drain({}, neverPolled);
    }

    void runOne(std::size_t i) {
        try {
            (*task)(i);
        } catch (...) {
            std::lock_guard<std::mutex> guard(errorLock);
            if (!error || i < errorIndex) {
                error = std::current_exception();
                errorIndex = i;
            }
        }
    }
};

class Pool {
public:
    explicit Pool(int threads) {
        for (int i = 0; i + 1 < threads; ++i) {
            try {
                workers_.emplace_back([this] { serve(); });
            } catch (const std::system_error&) {
                break;  // fewer threads than asked for; the loops still run
            }
        }
    }

    // Only between loops: stops and joins the workers.
    ~Pool() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    int size() const { return static_cast<int>(workers_.size()) + 1; }

    // Lets the workers run `loop` and returns once none of them is inside it.
    void start(Loop& loop) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            loop_ = &loop;
            active_.store(static_cast<int>(workers_.size()));
            generation_.fetch_add(1);
        }
        wake_.notify_all();
    }

    // Waits for the workers to leave the loop, calling `poll` every interval
    // while they work; a false answer cancels the loop.
    void finish(Loop& loop, const std::function<bool()>& poll, Clock::time_point& lastPoll) {
        spinUntil([this] { return active_.load() == 0; });
        std::unique_lock<std::mutex> guard(lock_);
        while (active_ > 0) {
            if (!poll) {
                done_.wait(guard, [this] { return active_ == 0; });
                break;
            }
            done_.wait_until(guard, lastPoll + POLL_INTERVAL, [this] { return active_ == 0; });
            if (active_ == 0) break;
            guard.unlock();
            if (!loop.cancelled.load() && !askPoll(poll)) loop.cancelled.store(true);
            lastPoll = Clock::now();
            guard.lock();
        }
        loop_ = nullptr;
    }

private:
    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            Loop* loop = nullptr;
            spinUntil([&] { return stopping_.load() || generation_.load() != seen; });
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
                if (stopping_) return;
                seen = generation_.load();
                loop = loop_;
            }
            if (loop != nullptr) loop->work();
            {
                std::lock_guard<std::mutex> guard(lock_);
                if (--active_ == 0) done_.notify_all();
            }
        }
    }

    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Loop* loop_ = nullptr;
    // Written under lock_; read without it while spinning.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<int> active_{0};
    std::atomic<bool> stopping_{false};
};

// The pool in use, never destroyed: its workers sleep until the process
// exits.  A pool of another size replaces it only between loops.
struct PoolState {
    std::mutex lock;
    std::atomic<int> wanted{0};
    Pool* pool = nullptr;
    bool busy = false;
};

PoolState* currentPoolState = nullptr;

// In a forked child only the forking thread exists: the parent's pool, its
// locks possibly held by threads that are gone, is left behind untouched,
// and a new one is made on the child's first loop.
void forgetPoolInChild() {
    auto* fresh = new PoolState();
    fresh->wanted.store(currentPoolState->wanted.load());
    currentPoolState = fresh;
}

PoolState* state() {
    static const bool registered = [] {
        currentPoolState = new PoolState();
        pthread_atfork(nullptr, nullptr, forgetPoolInChild);
        return true;
    }();
    (void)registered;
    return currentPoolState;
}

// Takes the pool for one loop, made or remade at the wanted size; null when
// another loop has it or only one thread is wanted.
Pool* acquirePool() {
    PoolState* s = state();
    std::lock_guard<std::mutex> guard(s->lock);
    const int wanted = threadCount();
    if (s->busy || wanted <= 1) return nullptr;
    if (s->pool == nullptr || s->pool->size() != wanted) {
        delete s->pool;
        s->pool = new Pool(wanted);
    }
    s->busy = true;
    return s->pool;
}

void releasePool() {
    PoolState* s = state();
    std::lock_guard<std::mutex> guard(s->lock);
    s->busy = false;
}

}  // namespace

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

int threadCount() {
    PoolState* s = state();
    int wanted = s->wanted.load();
    if (wanted < 1) {
        wanted = usableCores();
        int expected = 0;
        if (!s->wanted.compare_exchange_strong(expected, wanted)) wanted = expected;
    }
    return wanted;
}

void setThreadCount(int n) { state()->wanted.store(std::max(1, n)); }

bool parallelFor(std::size_t count, const std::function<void(std::size_t)>& task,
                 const std::function<bool()>& poll) {
    Loop loop;
    loop.task = &task;
    loop.count = count;
    loop.polled = static_cast<bool>(poll);
    Clock::time_point ownLastPoll = Clock::now();
    Clock::time_point* runLastPoll = loop.polled ? watchedLastPoll() : nullptr;
    Clock::time_point& lastPoll = runLastPoll != nullptr ? *runLastPoll : ownLastPoll;
    {
        // Without a poll the thread keeps the watch it has (an outer run's).
        std::optional<InterruptionWatch> watch;
        if (loop.polled) watch.emplace(&poll, lastPoll, &loop.cancelled);
        Pool* pool = count > 1 ? acquirePool() : nullptr;
        if (pool != nullptr) {
            pool->start(loop);
            loop.drain(poll, lastPoll);
            pool->finish(loop, poll, lastPoll);
            releasePool();
        } else {
            loop.drain(poll, lastPoll);
        }
    }
    // Tasks stopped inside by the cancellation threw Interrupted; that, or
    // any other error of theirs, no longer matters to a call that stops.
    if (loop.cancelled.load()) return false;
    if (loop.error) std::rethrow_exception(loop.error);
    return true;
}

}  // namespace morvane

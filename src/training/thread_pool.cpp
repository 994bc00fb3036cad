// The fixed pool of worker threads behind parallelFor.
//
// One loop at a time owns the pool (`busy`); a loop that finds it taken runs
// on its own thread.  Workers take one index at a time from a shared
// counter, so uneven tasks balance out and a worker that the system
// preempts holds up at most the one task it started.  The caller waits
// only for the workers that actually joined: one that the system has not
// run yet is not waited for.  A loop goes to the workers only when the work
// left looks worth it (see `Loop::worthWaking`), and while the pool's
// governor judges that the workers pay on this machine (pool_governor.hpp).
#include "training/thread_pool.hpp"

#include "training/interruption.hpp"
#include "training/pool_governor.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace morvane {

namespace {

using Clock = PoolClock;

// Work left, in time on the caller's thread, above which sharing a loop with
// the workers pays: a wake-up takes tens of microseconds on an idle machine,
// and a worker that joins a short loop builds networks in its own core's
// cache that the caller then reads from the other core.
constexpr auto WAKE_WORTH = std::chrono::microseconds(250);

// Between polls of a loop of short tasks, the clock is read every few tasks,
// up to this many, as long as readings come closer than a SHORT_READS-th of
// the poll interval.
constexpr std::size_t LONGEST_STRIDE = 64;
constexpr int SHORT_READS = 64;

// Work left above which the workers are called in even while the pool
// judges that they do not pay: so much work outweighs a late or preempted
// worker by far.
constexpr auto SURELY_WORTH = std::chrono::milliseconds(10);

// Nanoseconds of processor time the calling thread has used.
std::int64_t threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

double nanoseconds(Clock::duration span) { return std::chrono::duration<double, std::nano>(span).count(); }

// Watches `done` until it answers true or `spin` has passed.
template <typename Done>
bool spinUntil(Done done, Clock::duration spin = POOL_SPIN) {
    const Clock::time_point end = Clock::now() + spin;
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
    // Whether the workers add up the processor time they spend in the loop.
    bool measured = false;
    std::atomic<std::int64_t> workerCpu{0};
    std::mutex errorLock;
    std::size_t errorIndex = 0;
    std::exception_ptr error;

    // Runs tasks until none is left or the loop is cancelled.  `poll`, when
    // given (on the calling thread), is asked between tasks about every
    // POLL_INTERVAL; a false answer cancels the loop.  The clock is read for
    // it every few tasks while tasks are short (a reading costs a few
    // percent of a task of a microsecond), after every task once they are
    // not; a long task watches the poll itself at its interruption points.
    // `beforeNext`, when given, is called between tasks with the number of
    // tasks this thread has run and the time when the clock was read just
    // then (a zero time_point when it was not), so that a judgement by the
    // clock need not read it again.  Returns the time read after the last
    // task (zero when it was not).
    template <typename BeforeNext>
    Clock::time_point drain(const std::function<bool()>& poll, Clock::time_point& lastPoll, BeforeNext beforeNext) {
        Clock::time_point lastRead{};
        std::size_t stride = 1;
        std::size_t untilRead = 0;
        for (std::size_t ran = 0; !cancelled.load(std::memory_order_relaxed); ++ran) {
            Clock::time_point now{};
            if (poll && untilRead-- == 0) {
                now = Clock::now();
                const bool shortTasks = lastRead != Clock::time_point{} && (now - lastRead) * SHORT_READS < POLL_INTERVAL;
                stride = shortTasks ? std::min(2 * stride, LONGEST_STRIDE) : 1;
                untilRead = stride - 1;
                lastRead = now;
                if (now - lastPoll >= POLL_INTERVAL) {
                    if (!askPoll(poll)) {
                        cancelled.store(true);
                        return Clock::time_point{};
                    }
                    now = lastPoll = lastRead = Clock::now();
                }
            }
            if (ran > 0) beforeNext(ran, now);
            const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return now;
            runOne(i);
        }
        return Clock::time_point{};
    }

    void drain(const std::function<bool()>& poll, Clock::time_point& lastPoll) {
        drain(poll, lastPoll, [](std::size_t, Clock::time_point) {});
    }

    // Tasks not yet handed out.
    std::size_t left() const { return count - std::min(next.load(std::memory_order_relaxed), count); }

    // A worker's share: no poll of its own; its tasks watch `cancelled`.
    void work() {
        const std::int64_t cpuBefore = measured ? threadCpuNanoseconds() : 0;
        {
            Clock::time_point neverPolled{};
            const InterruptionWatch watch(nullptr, neverPolled, polled ? &cancelled : nullptr);
            drain({}, neverPolled);
        }
        if (measured) workerCpu.fetch_add(threadCpuNanoseconds() - cpuBefore);
    }

    // Whether the tasks not yet handed out would take the caller longer
    // than `worth`, judged by the time its first `ran` tasks took (up to
    // `now`).
    bool worthWaking(Clock::time_point started, Clock::time_point now, std::size_t ran,
                     Clock::duration worth) const {
        return (now - started) * static_cast<double>(left()) / static_cast<double>(ran) > worth;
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

    // Only for the loop that owns the pool.
    PoolGovernor& governor() { return governor_; }

    // Offers `loop` to the workers: those still watching join it; sleeping
    // ones only after wakeSleepers().
    void publish(Loop& loop) {
        loop_.store(&loop);
        generation_.fetch_add(1);
    }

    void wakeSleepers() {
        if (sleepers_.load() == 0) return;
        { std::lock_guard<std::mutex> guard(lock_); }
        wake_.notify_all();
    }

    // Closes the loop to workers not yet in it, then waits for those inside
    // to leave, calling `poll` every interval meanwhile; a false answer
    // cancels the loop.
    void finish(Loop& loop, const std::function<bool()>& poll, Clock::time_point& lastPoll) {
        loop_.store(nullptr);
        if (spinUntil([this] { return inside_.load() == 0; })) return;
        std::unique_lock<std::mutex> guard(lock_);
        callerWaiting_.store(true);
        while (inside_.load() > 0) {
            if (!poll) {
                done_.wait(guard, [this] { return inside_.load() == 0; });
                break;
            }
            done_.wait_until(guard, lastPoll + POLL_INTERVAL, [this] { return inside_.load() == 0; });
            if (inside_.load() == 0) break;
            guard.unlock();
            if (!loop.cancelled.load() && !askPoll(poll)) loop.cancelled.store(true);
            lastPoll = Clock::now();
            guard.lock();
        }
        callerWaiting_.store(false);
    }

    // After a loop: how long the workers now watch for the next one.
    void settleSpin() { spin_.store(governor_.spin().count(), std::memory_order_relaxed); }

private:
    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            const Clock::duration spin{spin_.load(std::memory_order_relaxed)};
            if (!spinUntil([&] { return stopping_.load() || generation_.load() != seen; }, spin)) {
                std::unique_lock<std::mutex> guard(lock_);
                sleepers_.fetch_add(1);
                wake_.wait(guard, [&] { return stopping_ || generation_.load() != seen; });
                sleepers_.fetch_sub(1);
            }
            if (stopping_) return;
            seen = generation_.load();
            // Counted in before looking at the loop: a caller that closed it
            // meanwhile then waits for this thread, or this thread sees it
            // closed (all of these are sequentially consistent).
            inside_.fetch_add(1);
            Loop* loop = loop_.load();
            if (loop != nullptr) loop->work();
            if (inside_.fetch_sub(1) == 1 && callerWaiting_.load()) {
                std::lock_guard<std::mutex> guard(lock_);
                done_.notify_all();
            }
        }
    }

    std::vector<std::thread> workers_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    PoolGovernor governor_;
    // The loop open to workers, or null.
    std::atomic<Loop*> loop_{nullptr};
    std::atomic<std::uint64_t> generation_{0};
    // Workers inside a loop, and those asleep.
    std::atomic<int> inside_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> callerWaiting_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<Clock::rep> spin_{std::chrono::duration_cast<Clock::duration>(POOL_SPIN).count()};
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

// Runs the loop with the pool's workers: at once when its cost is known to
// be high.  Otherwise only once the caller's first tasks show that the rest
// is worth waking a worker for, and only when the governor judges that the
// workers pay; whatever the governor judges, when the rest surely is worth
// it.  A worker that joined a loop of a few microseconds would gain nothing
// and move what it builds into the other core's cache.
//
// The governor learns only from loops long enough to share, and from the
// moment they prove so, in either way of running them: short loops would
// measure mostly the clock readings themselves, and the work before that
// moment is the caller's either way.
void runOnPool(Pool& pool, Loop& loop, const std::function<bool()>& poll, Clock::time_point& lastPoll,
               LoopCost cost, Clock::time_point started) {
    PoolGovernor& governor = pool.governor();
    const bool offered = governor.offer(started);
    std::optional<Clock::time_point> measuredFrom;
    std::int64_t callerCpuFrom = 0;
    bool askedToMeasure = false;
    auto startMeasuring = [&](Clock::time_point now) {
        askedToMeasure = true;
        if (!governor.measures()) return;
        // Before the loop is published: the workers read the flag as they join.
        loop.measured = true;
        measuredFrom = now;
        callerCpuFrom = threadCpuNanoseconds();
    };
    auto share = [&] {
        pool.publish(loop);
        pool.wakeSleepers();
    };
    bool published = offered && cost == LoopCost::High;
    bool forced = false;
    if (published) {
        startMeasuring(started);
        share();
    }
    const Clock::time_point lastRead = loop.drain(poll, lastPoll, [&](std::size_t ran, Clock::time_point now) {
        // Judged whenever the poll has just read the clock (every few tasks,
        // fewer the shorter they are), or without a poll after 1, 2, 4, 8
        // ... tasks: a clock read after every task of a loop of short tasks
        // would cost more than the judgement.
        if (published || loop.left() == 0) return;
        if (now == Clock::time_point{}) {
            if (poll || (ran & (ran - 1)) != 0) return;
            now = Clock::now();
        }
        if (!loop.worthWaking(started, now, ran, WAKE_WORTH)) return;
        if (!askedToMeasure) startMeasuring(now);
        if (!offered && !loop.worthWaking(started, now, ran, SURELY_WORTH)) return;
        share();
        published = true;
        forced = !offered;
    });
    // A loop the workers were called into against the governor's judgement
    // measured neither way alone.
    const bool telling = measuredFrom.has_value() && !forced;
    const std::int64_t callerCpu = telling ? threadCpuNanoseconds() - callerCpuFrom : 0;
    if (published) pool.finish(loop, poll, lastPoll);
    // A loop the caller ran alone ended when its poll last read the clock.
    const Clock::time_point ended = published || lastRead == Clock::time_point{} ? Clock::now() : lastRead;
    if (telling && !loop.cancelled.load()) {
        const auto cpu = static_cast<double>(callerCpu + loop.workerCpu.load());
        governor.record(published, cpu, nanoseconds(ended - *measuredFrom), ended);
    }
    governor.loopEnded(ended);
    pool.settleSpin();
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
                 const std::function<bool()>& poll, LoopCost cost) {
    Loop loop;
    loop.task = &task;
    loop.count = count;
    loop.polled = static_cast<bool>(poll);
    const Clock::time_point started = Clock::now();
    Clock::time_point ownLastPoll = started;
    Clock::time_point* runLastPoll = loop.polled ? watchedLastPoll() : nullptr;
    Clock::time_point& lastPoll = runLastPoll != nullptr ? *runLastPoll : ownLastPoll;
    {
        // Without a poll the thread keeps the watch it has (an outer run's).
        std::optional<InterruptionWatch> watch;
        if (loop.polled) watch.emplace(&poll, lastPoll, &loop.cancelled);
        Pool* pool = count > 1 ? acquirePool() : nullptr;
        if (pool != nullptr) {
            runOnPool(*pool, loop, poll, lastPoll, cost, started);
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

// The thread pool's judgement of whether its workers pay.
//
// Whether a worker helps depends on the machine: on a busy one it shares a
// core with other processes, joins late and may be preempted in the middle
// of a task the caller then waits for.  The pool therefore measures what its
// long loops achieve, useful processor time per wall time, with and without
// the workers, and offers short loops to the workers only while that pays.
// Results never depend on who ran a task, so none of this changes a result.
#pragma once

#include <chrono>

namespace morvane {

using PoolClock = std::chrono::steady_clock;

// A rate, useful processor time over wall time, from the loops measured in
// one way of running them; older loops weigh less the longer ago they ran,
// so that the rate follows the machine's load.
class PoolRate {
public:
    bool known() const { return wall_ > 0.0; }
    double value() const { return cpu_ / wall_; }
    // Whether enough has been measured for a judgement: a single loop can be
    // an outlier (the first one with a worker that has just started, for
    // one), so a way is judged only after TRUSTED_WALL of its loops.
    bool trusted() const;

    void add(double cpuNanoseconds, double wallNanoseconds, PoolClock::time_point now);

private:
    double cpu_ = 0.0;
    double wall_ = 0.0;
    // Every nanosecond measured in this way, never forgotten.
    double everMeasured_ = 0.0;
    PoolClock::time_point updated_{};
};

// Decides, loop by loop, whether short loops go to the workers, from the
// rates measured with them (up to the thread count on a free machine) and
// without them (up to 1): the better way is used, and the other is tried
// again now and then, less often each time it loses again, since the load
// of the machine changes.  Used by the loop that owns the pool only.
class PoolGovernor {
public:
    // Whether the next loop is offered to the workers.
    bool offer(PoolClock::time_point now);

    // Asked once a loop has proved long enough to tell something: whether it
    // is measured.  Every trial of the way that lost (or is not trusted
    // yet) is, and one long loop in MEASURE_EVERY otherwise, since reading
    // the processor clocks costs about a microsecond on each thread.
    bool measures();

    // What a measured loop achieved from the moment it proved long (the
    // work before that moment runs on the caller either way).
    void record(bool withWorkers, double cpuNanoseconds, double wallNanoseconds, PoolClock::time_point now);

    void loopEnded(PoolClock::time_point now);

    // How long an idle worker watches for the next loop: long enough to
    // catch it when loops come close together and the workers pay.
    PoolClock::duration spin() const;

    bool workersWin() const { return workersWin_; }

private:
    static constexpr unsigned MEASURE_EVERY = 4;
    // How much more the workers must achieve to be used: where they gain
    // little (a machine whose processor time this process cannot get more
    // of), what they cost in waits and wake-ups is not worth it.
    static constexpr double WORKERS_MARGIN = 1.1;
    static constexpr std::chrono::milliseconds FIRST_PROBE_INTERVAL{20};
    static constexpr std::chrono::milliseconds LONGEST_PROBE_INTERVAL{640};

    void noteGap(PoolClock::time_point now);

    PoolRate withWorkers_;
    PoolRate alone_;
    bool workersWin_ = true;
    bool probing_ = false;
    unsigned longLoops_ = 0;
    PoolClock::duration probeInterval_ = FIRST_PROBE_INTERVAL;
    PoolClock::time_point nextProbe_{};
    PoolClock::time_point lastEnd_{};
    // The time between loops, smoothed.
    std::chrono::duration<double, std::nano> gap_{0.0};
};

// How long a thread that has run out of work watches for more before it
// sleeps, at least.  Longer spins only burn the processor time that other
// processes (or the caller) could use, unless the next loop comes soon.
constexpr auto POOL_SPIN = std::chrono::microseconds(20);

// The longest a worker watches for the next loop, when loops have been
// coming that close together and the workers have been paying: a worker
// still watching joins the next loop at once, without the tens of
// microseconds a wake-up takes.
constexpr auto POOL_LONGEST_SPIN = std::chrono::microseconds(250);

}  // namespace morvane

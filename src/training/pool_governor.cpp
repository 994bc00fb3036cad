#include "training/pool_governor.hpp"

#include <algorithm>
#include <cmath>

namespace morvane {

namespace {

// How long a measurement keeps most of its weight.
constexpr std::chrono::milliseconds RATE_MEMORY{50};

// Measured time after which a way of running loops is judged: a few of the
// loops long enough to share.
constexpr std::chrono::milliseconds TRUSTED_WALL{1};

double nanoseconds(PoolClock::duration span) { return std::chrono::duration<double, std::nano>(span).count(); }

}  // namespace

bool PoolRate::trusted() const { return everMeasured_ >= nanoseconds(TRUSTED_WALL); }

void PoolRate::add(double cpuNanoseconds, double wallNanoseconds, PoolClock::time_point now) {
    const double kept = known() ? std::exp(-nanoseconds(now - updated_) / nanoseconds(RATE_MEMORY)) : 0.0;
    cpu_ = cpu_ * kept + cpuNanoseconds;
    wall_ = wall_ * kept + wallNanoseconds;
    everMeasured_ += wallNanoseconds;
    updated_ = now;
}

bool PoolGovernor::offer(PoolClock::time_point now) {
    noteGap(now);
    probing_ = !withWorkers_.trusted() || !alone_.trusted() || now >= nextProbe_;
    if (!withWorkers_.trusted()) return true;
    if (!alone_.trusted()) return false;
    return probing_ ? !workersWin_ : workersWin_;
}

bool PoolGovernor::measures() { return probing_ || ++longLoops_ % MEASURE_EVERY == 0; }

void PoolGovernor::record(bool withWorkers, double cpuNanoseconds, double wallNanoseconds, PoolClock::time_point now) {
    (withWorkers ? withWorkers_ : alone_).add(cpuNanoseconds, wallNanoseconds, now);
    if (!withWorkers_.trusted() || !alone_.trusted()) return;
    const bool before = workersWin_;
    workersWin_ = withWorkers_.value() > WORKERS_MARGIN * alone_.value();
    if (probing_) {
        probeInterval_ = before == workersWin_
                             ? std::min<PoolClock::duration>(2 * probeInterval_, LONGEST_PROBE_INTERVAL)
                             : PoolClock::duration(FIRST_PROBE_INTERVAL);
        nextProbe_ = now + probeInterval_;
        probing_ = false;
    }
}

void PoolGovernor::loopEnded(PoolClock::time_point now) { lastEnd_ = now; }

PoolClock::duration PoolGovernor::spin() const {
    const auto twiceTheGap = std::chrono::duration_cast<PoolClock::duration>(gap_ * 2.0);
    if (!workersWin_ || !withWorkers_.known() || twiceTheGap > POOL_LONGEST_SPIN) return POOL_SPIN;
    return std::max<PoolClock::duration>(POOL_SPIN, twiceTheGap);
}

void PoolGovernor::noteGap(PoolClock::time_point now) {
    if (lastEnd_ == PoolClock::time_point{}) return;
    const std::chrono::duration<double, std::nano> gap = now - lastEnd_;
    gap_ = gap_.count() == 0.0 ? gap : 0.75 * gap_ + 0.25 * gap;
}

}  // namespace morvane

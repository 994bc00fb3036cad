// The per-thread watch behind interruptionPoint().
#include "training/interruption.hpp"

namespace morvane {

namespace interruption_detail {

void Watch::check() {
    countdown = POINTS_PER_CHECK;
    if (cancelled != nullptr && cancelled->load(std::memory_order_relaxed)) throw Interrupted();
    if (poll == nullptr || !*poll) return;
    if (std::chrono::steady_clock::now() - *lastPoll < POLL_INTERVAL) return;
    const bool goOn = askPoll(*poll);
    *lastPoll = std::chrono::steady_clock::now();
    if (goOn) return;
    if (cancelled != nullptr) cancelled->store(true);
    throw Interrupted();
}

}  // namespace interruption_detail

InterruptionWatch::InterruptionWatch(const std::function<bool()>* poll, std::chrono::steady_clock::time_point& lastPoll,
                                     std::atomic<bool>* cancelled)
    : watch_{poll, &lastPoll, cancelled, interruption_detail::POINTS_PER_CHECK, interruption_detail::current} {
    interruption_detail::current = &watch_;
}

InterruptionWatch::~InterruptionWatch() { interruption_detail::current = watch_.previous; }

}  // namespace morvane

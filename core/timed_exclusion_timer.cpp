/*
 * Runs one background thread that sleeps until the earliest exclusion end reported by nextEnd,
 * calls endDue once that end is due, and then loops. Wake and Stop share woken_ and stopping_ with
 * the thread under lock_, and break into its sleep through signal_. Start must come before
 * anything else, and the destructor stops and joins the thread.
 */
#include "core/timed_exclusion_timer.h"

#include <chrono>

namespace hbt {

void TimedExclusionTimer::Start(Calls calls) {
    calls_ = std::move(calls);
    {
        std::lock_guard lock(lock_);
        // Reset here so that a timer stopped earlier runs again when started.
        stopping_ = false;
    }
    thread_ = std::thread([this] { Run(); });
}

void TimedExclusionTimer::Wake() {
    {
        std::lock_guard lock(lock_);
        woken_ = true;
    }
    signal_.notify_all();
}

void TimedExclusionTimer::Stop() {
    {
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    signal_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TimedExclusionTimer::Run() {
    std::unique_lock lock(lock_);
    while (!stopping_) {
        // Cleared before the callbacks run unlocked. A Wake that arrives while nextEnd or endDue
        // runs sets it again, so the loop reads the next end afresh instead of sleeping.
        woken_ = false;
        lock.unlock();
        const std::optional<int64_t> next = calls_.nextEnd();
        const int64_t now = calls_.clock();
        const bool due = next && *next <= now;
        if (due) calls_.endDue();
        lock.lock();
        // After ending something, or when woken or stopping meanwhile, the loop goes round without
        // sleeping. For example, with next 100 and now 100 the end is due, so it loops at once.
        if (due || woken_ || stopping_) continue;
        const auto wakeUp = [this] { return woken_ || stopping_; };
        // With no end the wait is unbounded. Otherwise, with next 1000 and now 940, the thread
        // sleeps 60 s unless it is woken first.
        if (!next) {
            signal_.wait(lock, wakeUp);
        } else {
            // system_clock waits are absolute real-time deadlines: time spent suspended counts.
            signal_.wait_until(lock, std::chrono::system_clock::now() + std::chrono::seconds(*next - now), wakeUp);
        }
    }
}

}  // namespace hbt

/*
 * Folds repeated refusals into bursts held in one map under one mutex. Add and WriteDue flush
 * expired bursts by the caller's clock, and WriteUntilStopped flushes them on a writer thread.
 */
#include "engine_client/refusal_folding.h"

#include <algorithm>

namespace hbt {

bool RefusalFolding::Add(const RefusalLine& refusal, const std::string& destination, Clock::time_point now) {
    std::lock_guard guard(mutex_);
    WriteDueLocked(now);
    const Key key{refusal.applicationPath, refusal.host, destination, refusal.reason};
    // A new burst starts at zero times and is due one window after now. A joining refusal keeps
    // the first refusal's line and due time.
    const auto [burst, started] = bursts_.try_emplace(key, Burst{refusal, 0, now + kWindow});
    ++burst->second.times;
    if (started) added_.notify_all();
    return started;
}

void RefusalFolding::WriteDue(Clock::time_point now) {
    std::lock_guard guard(mutex_);
    WriteDueLocked(now);
}

void RefusalFolding::WriteAll() {
    std::lock_guard guard(mutex_);
    for (const auto& [key, burst] : bursts_) WriteRefusalLine(burst.line, burst.times);
    bursts_.clear();
}

void RefusalFolding::WriteDueLocked(Clock::time_point now) {
    for (auto it = bursts_.begin(); it != bursts_.end();) {
        if (it->second.due > now) {
            ++it;
            continue;
        }
        WriteRefusalLine(it->second.line, it->second.times);
        it = bursts_.erase(it);
    }
}

void RefusalFolding::WriteUntilStopped(std::stop_token stop) {
    {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            if (bursts_.empty()) {
                added_.wait(lock, stop, [this] { return !bursts_.empty(); });
                continue;
            }
            const auto next = std::min_element(bursts_.begin(), bursts_.end(), [](const auto& a, const auto& b) {
                                  return a.second.due < b.second.due;
                              })->second.due;
            // The always-false predicate means a notification never ends this wait. Only reaching
            // the earliest due time or a stop request does.
            added_.wait_until(lock, stop, next, [] { return false; });
            WriteDueLocked(Clock::now());
        }
    }
    // Called outside the lock's scope because WriteAll locks the same non-recursive mutex itself.
    WriteAll();
}

}  // namespace hbt

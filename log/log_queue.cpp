/*
 * A process-wide queue hands records from any thread to one receiver, woken only as the queue
 * turns non-empty; TakeAll drains it and re-arms that wake-up.
 */
#include "log/log_queue.h"

namespace hbt {

LogQueue& LogQueue::Instance() {
    static LogQueue queue;
    return queue;
}

void LogQueue::RegisterReceiver(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    // Held through shared_ptr so Push can copy it under the lock and call it after releasing, even
    // if ClearReceiver runs meanwhile.
    receiver_ = std::make_shared<std::function<void()>>(std::move(notify));
}

void LogQueue::ClearReceiver() {
    std::lock_guard lock(mutex_);
    receiver_.reset();
}

void LogQueue::Push(LogRecord&& record) {
    std::shared_ptr<std::function<void()>> receiver;
    {
        std::lock_guard lock(mutex_);
        if (!receiver_ || records_.size() >= kCapacity) return;
        if (records_.empty()) receiver = receiver_;
        records_.push_back(std::move(record));
    }
    if (receiver) (*receiver)();
}

std::vector<LogRecord> LogQueue::TakeAll() {
    std::lock_guard lock(mutex_);
    std::vector<LogRecord> taken;
    taken.swap(records_);
    return taken;
}

}  // namespace hbt

/*
 * Queues actions to the thread that owns this object with Qt::QueuedConnection. Send then blocks
 * on a promise that the queued lambda fulfils. serving_, guarded by mutex_, marks the point after
 * which StopServing has flushed the queue and Send runs actions directly.
 */
#include "desktop/dispatcher.h"

#include <QCoreApplication>
#include <QThread>

#include <future>
#include <memory>

namespace hbt {

Dispatcher::Dispatcher(QObject* parent) : QObject(parent) {}

bool Dispatcher::OnOwnThread() const { return QThread::currentThread() == thread(); }

void Dispatcher::Post(std::function<void()> action) {
    QMetaObject::invokeMethod(this, std::move(action), Qt::QueuedConnection);
}

void Dispatcher::Send(const std::function<void()>& action) {
    if (OnOwnThread()) {
        action();
        return;
    }
    std::unique_lock lock(mutex_);
    // Past StopServing, nothing would run a queued action, so the caller runs it itself.
    if (!serving_) {
        lock.unlock();
        action();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    QMetaObject::invokeMethod(
        this,
        [action, done] {
            action();
            done->set_value();
        },
        Qt::QueuedConnection);
    // The lock is released only after queuing, so StopServing cannot slip between the check and
    // the post. Either the action is queued and flushed by StopServing, or Send sees serving_
    // false.
    lock.unlock();
    ran.wait();
}

void Dispatcher::StopServing() {
    {
        std::lock_guard lock(mutex_);
        serving_ = false;
    }
    // Runs the actions queued before the cut-off, so the threads waiting on them in Send return.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

}  // namespace hbt

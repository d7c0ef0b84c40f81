/*
 * A mutex-guarded list of events and a deque of parked get-event requests. GetOrWait either
 * encodes events from the head at once or parks the request. Append adds at the tail and then
 * hands head events to parked requests through ServeWaiting, unless a DeferServing on the same
 * thread holds that back. Completions are called only after the lock is released, and count_
 * mirrors the list size for reads without the lock.
 */
#include "HbtEngineDrv/engine/event_queue.h"

#include "HbtEngineDrv/engine/flow_context.h"
#include "engine_protocol/nfe_protocol.h"

namespace hbt {

namespace {
// This thread's nesting depth of DeferServing objects.
thread_local int t_deferDepth = 0;
}

bool EventQueue::Append(NfeEvent event, const FlowContext* flow, std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the same lock under which TakeStreamEvent sets the flag, so no stream
        // event is queued for a flow after its last one was taken.
        if (flow != nullptr && flow->detached.load()) return false;
        event.queueTime = now;
        events_.push_back(std::move(event));
        count_.store(events_.size(), std::memory_order_relaxed);
    }
    // Serving runs after the lock is released, since completions may re-enter the queue.
    if (t_deferDepth == 0) ServeWaiting();
    return true;
}

DeviceReply EventQueue::TakeHeadLocked(uint32_t outputCapacity, Take take) {
    DeviceReply reply;
    if (events_.empty()) return reply;  // success with 0 bytes
    const std::size_t needed = events_.front().EncodedSize();
    // Example: a 120-byte head and a 100-byte capacity give kStatusBufferTooSmall with information
    // 120, and nothing is removed.
    if (outputCapacity < needed) {
        reply.status = kStatusBufferTooSmall;
        reply.information = static_cast<uint32_t>(needed);
        return reply;
    }
    // Sized first, so the output is allocated once for the whole batch.
    std::size_t total = 0;
    std::size_t count = 0;
    for (const NfeEvent& event : events_) {
        // Stops at the first event that does not fit, keeping order: capacity 300 with sizes 120,
        // 120, 100 takes two events, 240 bytes.
        if (total + event.EncodedSize() > outputCapacity) break;
        total += event.EncodedSize();
        ++count;
        if (take == Take::kOne) break;
    }
    reply.output.resize(total);
    uint8_t* out = reply.output.data();
    for (std::size_t i = 0; i < count; ++i) {
        events_.front().EncodeTo(out);
        out += events_.front().EncodedSize();
        events_.pop_front();
    }
    reply.information = static_cast<uint32_t>(total);
    count_.store(events_.size(), std::memory_order_relaxed);
    return reply;
}

std::optional<DeviceReply> EventQueue::GetOrWait(uint32_t outputCapacity, Take take, DeviceCompletion& done) {
    std::lock_guard lock(mutex_);
    // A non-empty queue answers at once even after CancelWaiters.
    if (!events_.empty()) return TakeHeadLocked(outputCapacity, take);
    // Once waiters are no longer accepted, a request on an empty queue is cancelled instead of
    // parked.
    if (!acceptWaiters_) return DeviceReply{kStatusCancelled, 0, {}};
    // `done` is moved out of the caller's object only when the request parks.
    waiters_.push_back(Waiter{outputCapacity, take, std::move(done)});
    return std::nullopt;
}

void EventQueue::ServeWaiting() {
    // Each waiting request gets the head event in turn; the first one that
    // finds the queue empty completes with 0 bytes and ends the round.
    for (;;) {
        Waiter waiter;
        DeviceReply reply;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) return;
            waiter = std::move(waiters_.front());
            waiters_.pop_front();
            // Taken under the lock, but the completion below runs outside it.
            reply = TakeHeadLocked(waiter.outputCapacity, waiter.take);
        }
        // A too-small reply is not empty-handed, so the loop goes on and offers the same head to
        // the next waiter.
        const bool emptyHanded = reply.status == kStatusSuccess && reply.information == 0;
        waiter.done(std::move(reply));
        if (emptyHanded) return;
    }
}

std::optional<NfeEvent> EventQueue::TakeStreamEvent(uint64_t flowId, FlowContext* markDetached) {
    std::lock_guard lock(mutex_);
    for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->type == NFE_EVENT_STREAM_DATA && it->flowId == flowId) {
            NfeEvent event = std::move(*it);
            events_.erase(it);
            count_.store(events_.size(), std::memory_order_relaxed);
            return event;
        }
    }
    // Marked before the lock is released, pairing with the detached check in Append.
    if (markDetached != nullptr) markDetached->detached.store(true);
    return std::nullopt;
}

void EventQueue::Clear(bool keepMessages) {
    // Declared before the lock guard so the dropped events are destroyed after the lock is
    // released.
    std::list<NfeEvent> dropped;
    std::lock_guard lock(mutex_);
    for (auto it = events_.begin(); it != events_.end();) {
        auto next = std::next(it);
        // splice moves the node into `dropped` without copying the event.
        if (!keepMessages || it->type != NFE_EVENT_MESSAGE) dropped.splice(dropped.end(), events_, it);
        it = next;
    }
    count_.store(events_.size(), std::memory_order_relaxed);
}

void EventQueue::CancelWaiters() {
    std::deque<Waiter> cancelled;
    {
        std::lock_guard lock(mutex_);
        // Cleared under the lock so no request parks after the swap.
        acceptWaiters_ = false;
        cancelled.swap(waiters_);
    }
    // Cancelled outside the lock, like every other completion.
    for (Waiter& w : cancelled) w.done(DeviceReply{kStatusCancelled, 0, {}});
}

void EventQueue::Reopen() {
    std::lock_guard lock(mutex_);
    acceptWaiters_ = true;
}

std::optional<std::chrono::steady_clock::time_point> EventQueue::HeadQueueTime() const {
    std::lock_guard lock(mutex_);
    if (events_.empty()) return std::nullopt;
    return events_.front().queueTime;
}

EventQueue::DeferServing::DeferServing(EventQueue& queue) : queue_(queue) { ++t_deferDepth; }

EventQueue::DeferServing::~DeferServing() {
    // Only the outermost DeferServing serves the waiters when it ends.
    if (--t_deferDepth == 0) queue_.ServeWaiting();
}

}  // namespace hbt

/*
 * Holds each outgoing connect while an event asks the program for a decision, keeping one
 * PendingRedirect per held connect in pending_ under mutex_. Classify queues the event and returns
 * kHold, and Answer completes the connect, redirected or as it was. When the program asks for
 * inspection, Answer also keeps the entry marked answered until TakeInspected removes it or it
 * times out. Timed expiry completes unanswered requests and counts rounds with abandonments,
 * stopping the engine on the third consecutive round, while ExpireAll lets every request go.
 * Platform completions are always made after mutex_ is released.
 */
#include "HbtEngineDrv/engine/connect_redirector.h"

#include <algorithm>

#include "HbtEngineDrv/engine/nfe_engine.h"
#include "engine_protocol/nfe_protocol.h"

namespace hbt {

ConnectRedirector::ConnectRedirector(NfeEngine& engine, FilterPlatform& platform)
    : engine_(engine), platform_(platform) {}

ConnectAction ConnectRedirector::Classify(const ClassifyInfo& info) {
    // Every classification first lets go of requests that have timed out.
    ExpireTimed();
    if (!engine_.IsActive()) return ConnectAction::kPermit;
    if (info.alreadyRedirected) return ConnectAction::kPermit;

    std::optional<NfeEvent> event = engine_.CreateEvent(NFE_EVENT_CONNECT_REDIRECT, info, nullptr, {});
    // No event means the connect is permitted without being held.
    if (!event) return ConnectAction::kPermit;
    // The connect handle doubles as the request id that Answer matches.
    event->redirectRequestId = info.connectHandle;

    PendingRedirect request;
    request.connectHandle = info.connectHandle;
    request.endpointHandle = event->endpointHandle;
    request.remoteFamily = info.remote.Family();
    request.created = engine_.Now();
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(request);
    }
    // A stop that ran meanwhile may have missed this request: take it back
    // rather than hold the connect on a stopped engine.
    if (!engine_.IsActive() && TakeUnanswered(request.connectHandle)) return ConnectAction::kPermit;
    // Queued only after the entry is in pending_, so an answer that arrives at once still finds
    // it.
    engine_.QueueEvent(std::move(*event), nullptr);
    return ConnectAction::kHold;
}

// Only unanswered entries are taken; once Answer has taken one, this gives false and Classify
// still queues and holds.
bool ConnectRedirector::TakeUnanswered(uint64_t connectHandle) {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        if (it->connectHandle == connectHandle && !it->answered) {
            pending_.erase(it);
            return true;
        }
    }
    return false;
}

bool ConnectRedirector::Answer(const NfeRedirectAnswer& answer) {
    const uint64_t id = answer.redirectRequestId;
    const uint32_t flags = answer.answerFlags;
    const auto config = engine_.Config();
    // The entry is kept for inspection only when the config captures or inserts something;
    // otherwise an inspect answer ends the request like any other.
    const bool keepForInspection =
        (flags & NFE_ANSWER_INSPECT) != 0 && (config->HasCapturePatterns() || config->InsertionActive());

    PendingRedirect request;
    {
        std::lock_guard lock(mutex_);
        // Only a request still waiting for its answer can be answered: one kept
        // for inspection has already been completed.
        auto it = pending_.begin();
        while (it != pending_.end() && (it->connectHandle != id || it->answered)) ++it;
        // No waiting entry, for example a second answer for the same id or one already expired,
        // gives false.
        if (it == pending_.end()) return false;
        request = *it;
        // Any accepted answer resets the count of consecutive abandoned rounds.
        consecutiveAbandonments_ = 0;
        if (keepForInspection) {
            // The entry stays only to be found by TakeInspected and now times out after
            // kInspectionTimeout instead of kAbandonTimeout.
            it->answered = true;
        } else {
            pending_.erase(it);
        }
    }

    ConnectCompletion completion;
    // Without the redirect flag, a default-constructed completion is sent; the connect is
    // completed in either case, inspection included.
    if ((flags & NFE_ANSWER_REDIRECT) != 0) completion = RedirectCompletion(request, answer.newDestination);
    platform_.CompleteConnect(request.connectHandle, completion);
    return true;
}

ConnectCompletion ConnectRedirector::RedirectCompletion(const PendingRedirect& request,
                                                        const SocketAddressSlot& newDestination) {
    ConnectCompletion completion;
    // The new destination is read in the connection's own address family.
    std::size_t copyLength = 0;
    // IPv4 copies the first 16 bytes of the slot and IPv6 the whole slot; the rest of newRemote
    // keeps its default bytes.
    if (request.remoteFamily == kFamilyIpv4) {
        copyLength = 16;
    } else if (request.remoteFamily == kFamilyIpv6) {
        copyLength = kSocketAddressSlotSize;
    } else {
        // An unknown family is reported and gets a completion that does not redirect.
        engine_.Message("176:Unsupported remote address family", kStatusUnsuccessful, request.remoteFamily);
        return completion;
    }
    completion.redirect = true;
    std::copy_n(newDestination.bytes.begin(), copyLength, completion.newRemote.bytes.begin());
    completion.redirectTargetProcessId = engine_.Config()->processId;
    return completion;
}

std::vector<ConnectRedirector::PendingRedirect> ConnectRedirector::TakeExpired(
    bool all, std::chrono::steady_clock::time_point now) {
    std::vector<PendingRedirect> expired;
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
        // Example: 11 s after creation an unanswered entry (10 s) expires while an answered one
        // (60 s) stays.
        const std::chrono::seconds timeout = it->answered ? kInspectionTimeout : kAbandonTimeout;
        // With `all` the time is never compared, which is why ExpireAll can pass a default time
        // point.
        if (all || now - it->created > timeout) {
            expired.push_back(*it);
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

void ConnectRedirector::ExpireTimed() {
    bool abandoned = false;
    for (const PendingRedirect& request : TakeExpired(false, engine_.Now())) {
        // An answered entry's connect was already completed, so it is only dropped.
        if (request.answered) continue;
        engine_.Message("107:Abandoned redirection request detected", kStatusUnsuccessful, request.connectHandle);
        abandoned = true;
        platform_.CompleteConnect(request.connectHandle, ConnectCompletion{});
    }
    if (!abandoned) return;

    uint32_t count = 0;
    {
        std::lock_guard lock(mutex_);
        // Counts rounds, not requests: rounds with abandonments give 1, 2, then 3, which stops the
        // engine and resets the count to 0.
        count = ++consecutiveAbandonments_;
        if (count > 2) consecutiveAbandonments_ = 0;
    }
    if (count > 2) {
        engine_.Message("124:Too many abandoned redirection requests detected. Engine emergency stop",
                        kStatusUnsuccessful, count);
        engine_.Stop(true);
    }
}

void ConnectRedirector::ExpireAll() {
    for (const PendingRedirect& request : TakeExpired(true, {})) {
        // Answered entries were already completed by Answer.
        if (!request.answered) platform_.CompleteConnect(request.connectHandle, ConnectCompletion{});
    }
}

bool ConnectRedirector::TakeInspected(uint64_t endpointHandle) {
    std::lock_guard lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
        // Only entries kept for inspection match, by endpoint handle rather than connect handle.
        if (it->answered && it->endpointHandle == endpointHandle) {
            pending_.erase(it);
            return true;
        }
    }
    return false;
}

std::size_t ConnectRedirector::PendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

}  // namespace hbt

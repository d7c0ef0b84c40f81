/*
 * Keeps the SYNs held in the connect queue, by handle and by tuple, and the recent answers by
 * tuple, with a queue in answer order for evicting them by age and by count; one mutex guards
 * every table. Each SYN goes through Match first: kNew leads to Hold, and answering calls Take and
 * then RecordAnswer with the mark given. PruneAnswers is called from outside to age answers out,
 * and TakeAllPackets empties everything at once.
 */
#include "HbtEngineDrv/netfilter/held_connects.h"

namespace hbt {

HeldConnects::SynMatch HeldConnects::Match(const TcpFourTuple& tuple, uint32_t isn, uint32_t packetId) {
    std::lock_guard lock(mutex_);
    if (auto it = byTuple_.find(tuple); it != byTuple_.end()) {
        auto held = pending_.find(it->second);
        // A different ISN on the same tuple is a new connect reusing the tuple, so it falls
        // through to the answers and otherwise to kNew.
        if (held != pending_.end() && held->second.isn == isn) {
            held->second.packetIds.push_back(packetId);
            return {SynMatch::Kind::kJoined, 0};
        }
    }
    // An answer only counts for the same ISN; otherwise the SYN is judged anew.
    if (auto it = answers_.find(tuple); it != answers_.end() && it->second.isn == isn) {
        return {SynMatch::Kind::kAnswered, it->second.mark};
    }
    return {};
}

ClassifyInfo HeldConnects::Hold(const TcpFourTuple& tuple, uint32_t isn, uint32_t packetId, ClassifyInfo info) {
    std::lock_guard lock(mutex_);
    // Pre-increment, so handles start at 1 and 0 is never issued.
    const uint64_t handle = ++nextHandle_;
    info.connectHandle = handle;
    info.endpointHandle = handle;
    byTuple_[tuple] = handle;
    pending_[handle] = PendingConnect{handle, tuple, isn, {packetId}, info};
    return info;
}

std::optional<PendingConnect> HeldConnects::Take(uint64_t handle) {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(handle);
    if (it == pending_.end()) return std::nullopt;
    PendingConnect pending = std::move(it->second);
    pending_.erase(it);
    byTuple_.erase(pending.tuple);
    return pending;
}

void HeldConnects::RecordAnswer(const TcpFourTuple& tuple, uint32_t isn, uint32_t mark,
                                std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    const uint64_t serial = ++nextAnswerSerial_;
    // Replaces any earlier answer for the tuple. The earlier answerOrder_ entry keeps its old
    // serial, so reaching the front it removes nothing.
    answers_[tuple] = Answer{isn, mark, serial};
    answerOrder_.push_back({tuple, serial, now});
    // The queue grows by one per answer, so a single pop keeps it at kMaxAnswers.
    if (answerOrder_.size() > kMaxAnswers) ForgetOldestAnswer();
}

// Entries are pushed in order of their now, so only the front needs checking against the cutoff.
void HeldConnects::PruneAnswers(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mutex_);
    while (!answerOrder_.empty() && now - answerOrder_.front().time > kAnswerKeep) ForgetOldestAnswer();
}

std::size_t HeldConnects::AnswerCount() {
    std::lock_guard lock(mutex_);
    return answers_.size();
}

void HeldConnects::ForgetOldestAnswer() {
    const AnsweredAt& oldest = answerOrder_.front();
    // Example: a tuple answered with serial 5, then 9. Popping the entry of 5 finds serial 9 in
    // answers_ and leaves the newer answer in place.
    if (auto it = answers_.find(oldest.tuple); it != answers_.end() && it->second.serial == oldest.serial) {
        answers_.erase(it);
    }
    answerOrder_.pop_front();
}

std::vector<uint32_t> HeldConnects::TakeAllPackets() {
    std::unordered_map<uint64_t, PendingConnect> pending;
    {
        std::lock_guard lock(mutex_);
        // Swapped out under the lock; the packet ids are gathered after it is released.
        pending.swap(pending_);
        byTuple_.clear();
        answers_.clear();
        answerOrder_.clear();
    }
    std::vector<uint32_t> packetIds;
    for (const auto& [handle, connect] : pending) {
        packetIds.insert(packetIds.end(), connect.packetIds.begin(), connect.packetIds.end());
    }
    return packetIds;
}

}  // namespace hbt

/*
 * Tracks established TCP flows the engine inspects, holding each direction's data segments from
 * the stream netfilter queue until the engine classifies them, then releasing, replacing or
 * dropping them, and setting a conntrack mark when a flow ends. Establish registers a flow,
 * Associate gives it the engine's context, and KeepIfInspected keeps it only if a context arrived;
 * only then does byTuple_ map its tuple, so Take finds its packets. Take passes each segment to
 * classification and Finish applies the result, while Inject and CloseTowardsApplication let the
 * engine send its own bytes or close the flow. The mutex guards flows_ and byTuple_.
 */
#include "HbtEngineDrv/netfilter/inspected_flows.h"

#include <errno.h>
#include <netinet/in.h>  // before the kernel headers, which defer to it
#include <linux/netfilter.h>
#include <string.h>

#include "HbtEngineDrv/netfilter/packet_marks.h"
#include "engine_protocol/nfe_protocol.h"

namespace hbt {
namespace {

// Any of these flags in an injection makes it travel outgoing, towards the remote end.
constexpr uint32_t kSendFlags = NFE_STREAM_FLAG_SEND | NFE_STREAM_FLAG_SEND_EXPEDITED |
                                NFE_STREAM_FLAG_SEND_DISCONNECT | NFE_STREAM_FLAG_SEND_ABORT;
constexpr uint32_t kDisconnectFlags = NFE_STREAM_FLAG_RECEIVE_DISCONNECT | NFE_STREAM_FLAG_SEND_DISCONNECT;

// Example: an outgoing segment with FIN and RST gets SEND, SEND_DISCONNECT and SEND_ABORT.
uint32_t SegmentFlags(const TcpPacket& p, bool outgoing) {
    uint32_t flags = outgoing ? NFE_STREAM_FLAG_SEND : NFE_STREAM_FLAG_RECEIVE;
    if (p.Fin()) flags |= outgoing ? NFE_STREAM_FLAG_SEND_DISCONNECT : NFE_STREAM_FLAG_RECEIVE_DISCONNECT;
    if (p.Rst()) flags |= outgoing ? NFE_STREAM_FLAG_SEND_ABORT : NFE_STREAM_FLAG_RECEIVE_ABORT;
    return flags;
}

}  // namespace

InspectedFlows::InspectedFlows(NfQueue& streamQueue, ConntrackClient& conntrack, SockDiag& sockDiag,
                               std::function<void(const std::string&)> log)
    : streamQueue_(streamQueue), conntrack_(conntrack), sockDiag_(sockDiag), log_(std::move(log)) {}

ClassifyInfo InspectedFlows::Establish(uint64_t id, const TcpFourTuple& tuple, ClassifyInfo connect) {
    // The flow's id serves as both its flow handle and its endpoint handle.
    connect.flowHandle = id;
    connect.endpointHandle = id;
    // Kept without the info, which only an inspected flow needs: KeepIfInspected hands it over.
    Flow flow;
    flow.id = id;
    flow.tuple = tuple;
    std::lock_guard lock(mutex_);
    // Replaces any flow already registered under this id.
    flows_[id] = std::move(flow);
    return connect;
}

bool InspectedFlows::KeepIfInspected(uint64_t id, ClassifyInfo&& established) {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return false;
    // A flow with no context is forgotten here, so uninspected flows never stay in the tables.
    if (!it->second.context) {
        flows_.erase(it);
        return false;
    }
    it->second.info = std::move(established);
    // From here on Take finds this flow's packets by tuple.
    byTuple_[it->second.tuple] = id;
    return true;
}

bool InspectedFlows::Associate(uint64_t id, std::shared_ptr<FlowContext> context) {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(id);
    // A second Associate fails and keeps the first context.
    if (it == flows_.end() || it->second.context) return false;
    it->second.context = std::move(context);
    return true;
}

bool InspectedFlows::IsInspected(uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(id);
    return it != flows_.end() && it->second.context;
}

std::optional<uint64_t> InspectedFlows::FlowOf(const TcpFourTuple& tuple) {
    std::lock_guard lock(mutex_);
    auto it = byTuple_.find(tuple);
    if (it == byTuple_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<FlowContext> InspectedFlows::End(uint64_t id, bool drop, uint32_t connectionMark) {
    Flow flow;
    {
        std::lock_guard lock(mutex_);
        auto it = flows_.find(id);
        if (it == flows_.end()) return nullptr;
        flow = std::move(it->second);
        flows_.erase(it);
        byTuple_.erase(flow.tuple);
    }
    // A mark of 0 leaves the connection's mark as it is; the mark and the verdicts are set after
    // the lock is released.
    if (connectionMark != 0) conntrack_.SetMark(flow.tuple, connectionMark);
    SetVerdicts(flow.send.TakeAll(), drop);
    SetVerdicts(flow.receive.TakeAll(), drop);
    // Hands the context back to the caller; an unknown id returns nullptr and sets no verdict.
    return std::move(flow.context);
}

void InspectedFlows::ReleaseAll() {
    std::unordered_map<uint64_t, Flow> flows;
    {
        std::lock_guard lock(mutex_);
        flows.swap(flows_);
        byTuple_.clear();
    }
    // Every held packet is let through on release.
    for (auto& [id, flow] : flows) {
        SetVerdicts(flow.send.TakeAll(), false);
        SetVerdicts(flow.receive.TakeAll(), false);
    }
}

std::optional<StreamWork> InspectedFlows::Take(QueuedPacket&& packet) {
    const auto parsed = TcpPacket::Parse(packet.payload.data(), packet.payload.size());
    // A packet that does not parse is accepted too, without any lookup.
    if (!parsed || (parsed->payloadLength == 0 && !parsed->Fin() && !parsed->Rst())) {
        // Handshake and bare acknowledgements carry nothing to inspect.
        streamQueue_.SetVerdict(packet.id, Verdict::kAccept);
        return std::nullopt;
    }
    // Saved because the packet is moved into TakeLocked.
    const uint32_t packetId = packet.id;
    StreamWork work;
    StreamStep step;
    {
        std::lock_guard lock(mutex_);
        step = TakeLocked(std::move(packet), *parsed, work);
    }
    // Verdicts are set after the lock is released.
    if (step != StreamStep::kClassify) {
        streamQueue_.SetVerdict(packetId, step == StreamStep::kDrop ? Verdict::kDrop : Verdict::kAccept);
        return std::nullopt;
    }
    return work;
}

InspectedFlows::StreamStep InspectedFlows::TakeLocked(QueuedPacket&& packet, const TcpPacket& parsed,
                                                      StreamWork& work) {
    // A forwarded connection's packets pass FORWARD both ways: the one whose
    // source is the flow's local end goes out.
    bool outgoing = packet.hook == NF_INET_LOCAL_OUT || packet.hook == NF_INET_FORWARD;
    // First the tuple as the hook suggests; on FORWARD, when that misses, the reversed tuple is
    // tried, since forwarded packets of either direction arrive there.
    auto byTuple = byTuple_.find(TupleOf(parsed, outgoing));
    if (byTuple == byTuple_.end() && packet.hook == NF_INET_FORWARD) {
        outgoing = false;
        byTuple = byTuple_.find(TupleOf(parsed, outgoing));
    }
    if (byTuple == byTuple_.end()) return StreamStep::kAccept;
    // byTuple_ entries are erased together with their flows, so this id is always present.
    Flow& flow = flows_[byTuple->second];
    HeldStream& stream = outgoing ? flow.send : flow.receive;
    std::size_t offset = 0;
    // A FIN takes one sequence number: 100 payload bytes with FIN give a length of 101.
    const std::size_t length = parsed.payloadLength + (parsed.Fin() ? 1 : 0);
    // offset receives how many bytes at the start of the segment were seen before; only the rest
    // goes to the engine.
    switch (stream.Classify(parsed.sequence, length, &offset)) {
        case HeldStream::Kind::kHeldRetransmit:
            return StreamStep::kDrop;  // the original is held; it must not be overtaken
        case HeldStream::Kind::kOld:
            // An old segment passes untouched, except a reset, which still goes to the engine so
            // it learns of the abort.
            if (!parsed.Rst()) return StreamStep::kAccept;
            break;
        case HeldStream::Kind::kNew:
            break;
    }
    work.flowId = flow.id;
    work.packetId = packet.id;
    work.outgoing = outgoing;
    work.reset = parsed.Rst();
    work.info = flow.info;
    work.context = flow.context;
    work.segment.streamFlags = SegmentFlags(parsed, outgoing);
    const uint8_t* payload = packet.payload.data() + parsed.payloadOffset;
    // Example: offset 40 of a 100-byte payload sends the last 60 bytes. A bare FIN sends no data.
    if (offset < parsed.payloadLength) work.segment.data.assign(payload + offset, payload + parsed.payloadLength);
    (outgoing ? flow.finSent : flow.finReceived) |= parsed.Fin();

    // Held before the engine sees it: the engine may hand the segment back
    // (from another thread) before its classification returns.
    HeldPacket held;
    held.packetId = packet.id;
    held.sequence = parsed.sequence;
    // Wraps modulo 2^32 as TCP sequence numbers do.
    held.endSequence = parsed.sequence + static_cast<uint32_t>(length);
    held.data = work.segment.data;
    held.packet = std::move(packet.payload);
    stream.Hold(std::move(held));
    return StreamStep::kClassify;
}

std::shared_ptr<FlowContext> InspectedFlows::Finish(const StreamWork& work, StreamAction action) {
    bool ended = work.reset;
    {
        std::lock_guard lock(mutex_);
        auto it = flows_.find(work.flowId);
        // A flow that ended meanwhile has already let its held packets go.
        if (it == flows_.end()) return nullptr;
        Flow& flow = it->second;
        // A flow counts as ended on a reset or once FINs have been seen in both directions.
        ended = ended || (flow.finSent && flow.finReceived);
        // kBlock keeps the packet held. TakePacket fails when the packet is no longer held, such
        // as after an injection released it, so no packet gets two verdicts.
        if (action != StreamAction::kBlock && (work.outgoing ? flow.send : flow.receive).TakePacket(work.packetId)) {
            streamQueue_.SetVerdict(work.packetId, Verdict::kAccept);
        }
    }
    // On allow, the flow is released; the released mark is set unless the connection has ended
    // anyway.
    if (action == StreamAction::kAllowConnection) return End(work.flowId, false, ended ? 0 : kConnMarkReleased);
    if (ended) return End(work.flowId, false, 0);
    return nullptr;
}

bool InspectedFlows::ClosesTowardsApplication(const StreamInjection& injection) {
    return (injection.streamFlags & kSendFlags) == 0 && injection.data.empty() &&
           (injection.streamFlags & NFE_STREAM_FLAG_RECEIVE_DISCONNECT) != 0;
}

InjectionResult InspectedFlows::Inject(const StreamInjection& injection) {
    // An injection without data and without a disconnect flag carries nothing.
    if (injection.data.empty() && (injection.streamFlags & kDisconnectFlags) == 0) return InjectionResult::kInvalid;
    InjectionPlan plan;
    {
        std::lock_guard lock(mutex_);
        auto it = flows_.find(injection.flowId);
        // Only a flow that has a context takes injections.
        if (it == flows_.end() || !it->second.context) return InjectionResult::kNoFlow;
        if (const InjectionResult planned = PlanLocked(it->second, injection, plan);
            planned != InjectionResult::kDone) {
            return planned;
        }
    }
    // Verdicts and sends of the plan happen after the lock is released.
    Carry(plan);
    return InjectionResult::kDone;
}

InjectionResult InspectedFlows::PlanLocked(Flow& flow, const StreamInjection& injection, InjectionPlan& plan) {
    const bool outgoing = (injection.streamFlags & kSendFlags) != 0;
    HeldStream& stream = outgoing ? flow.send : flow.receive;
    // Bytes equal to the held ones release the original packets unchanged.
    if (auto matching = stream.TakeMatching(injection.data)) {
        plan.release = std::move(*matching);
    } else if (!stream.Empty() && !injection.data.empty()) {
        // Other bytes than the captured ones (a refusal): they take the
        // place of the first held packet, and the rest of what is held
        // in that direction never passes.
        plan.replaced = stream.TakeAll();
        const HeldPacket& first = plan.replaced.front();
        const auto parsed = TcpPacket::Parse(first.packet.data(), first.packet.size());
        if (!parsed) return InjectionResult::kFailed;
        // The first held packet keeps its headers and gets the injected bytes as its payload.
        plan.replacement = ReplaceTcpPayload(first.packet.data(), *parsed, injection.data.data(), injection.data.size());
        // Remembers where the next segment towards the application starts, so a later reset
        // follows the delivered bytes.
        if (!outgoing) flow.towardsApplication = Following(*parsed, injection.data.size());
    } else if (!outgoing && !injection.data.empty() && !flow.send.Empty()) {
        // A refusal for the application with nothing held towards it (the
        // judged hello is still held): it goes to the application as the
        // peer's answer to that hello.
        plan.answer = AnswerTo(flow.send.Front(), injection.data);
        // The answer is built from the first held outgoing packet; without one it fails.
        if (!plan.answer) return InjectionResult::kFailed;
        flow.towardsApplication = Following(plan.answer->header, injection.data.size());
        // Only a forwarded flow's answer is sent untracked.
        plan.answer->untracked = !flow.info.forwardedFrom.empty();
    } else if (!outgoing && !injection.data.empty()) {
        // Logged, yet the call still reports kDone.
        log_("A refusal could not be delivered to the application: nothing was held on its connection");
    } else {
        // Nothing held to carry the bytes out.
        return InjectionResult::kFailed;
    }
    return InjectionResult::kDone;
}

void InspectedFlows::Carry(const InjectionPlan& plan) {
    // An answer is sent alone; the hello it answers stays held.
    if (plan.answer) {
        const int rc = SendRawSegment(*plan.answer);
        if (rc != 0) log_(std::string("A refusal could not be delivered to the application: ") + strerror(rc));
        return;
    }
    SetVerdicts(plan.release, false);
    if (!plan.replaced.empty()) {
        // The first held packet goes out rewritten and the rest are dropped, so the peer sees only
        // the injected bytes.
        streamQueue_.SetVerdict(plan.replaced.front().packetId, Verdict::kAccept, 0, plan.replacement);
        for (std::size_t i = 1; i < plan.replaced.size(); ++i) {
            streamQueue_.SetVerdict(plan.replaced[i].packetId, Verdict::kDrop);
        }
    }
}

InjectionResult InspectedFlows::CloseTowardsApplication(uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(id);
    if (it == flows_.end() || !it->second.context) return InjectionResult::kNoFlow;
    CloseLocked(it->second);
    return InjectionResult::kDone;
}

void InspectedFlows::CloseLocked(Flow& flow) {
    // Later packets of the connection are dropped by the rules, what is held
    // is dropped now, and the application's socket is aborted. The rules drop
    // the reset the aborted socket sends, so the remote end gets one of ours.
    conntrack_.SetMark(flow.tuple, kConnMarkBlocked);
    // Built from the held packets before TakeAll below empties them; afterwards there is nothing
    // to build it from.
    const std::optional<RawSegment> reset = RemoteResetFor(flow.send, flow.receive);
    // A forwarded connection's application is on another host (a container,
    // a LAN device): it gets a reset too, after what was delivered to it.
    std::optional<RawSegment> applicationReset;
    if (!flow.info.forwardedFrom.empty()) {
        // After an injection towards the application, the reset follows the injected bytes;
        // otherwise it is built from the held packets.
        applicationReset = flow.towardsApplication ? ResetSegment(*flow.towardsApplication)
                                                   : ApplicationResetFor(flow.send, flow.receive);
        if (applicationReset) applicationReset->untracked = true;
    }
    SetVerdicts(flow.send.TakeAll(), true);
    SetVerdicts(flow.receive.TakeAll(), true);
    // Only a local flow has a socket here to abort. ENOENT means the socket is gone already and is
    // not logged.
    int rc = flow.info.forwardedFrom.empty() ? sockDiag_.Destroy(flow.tuple) : 0;
    if (rc != 0 && rc != ENOENT) log_(std::string("Aborting a local socket failed: ") + strerror(rc));
    // The application's reset is sent before the remote end's.
    if (applicationReset && (rc = SendRawSegment(*applicationReset)) != 0) {
        log_(std::string("Resetting the application's end of a closed forwarded connection failed: ") + strerror(rc));
    }
    if (reset && (rc = SendRawSegment(*reset)) != 0) {
        log_(std::string("Resetting the remote end of a closed connection failed: ") + strerror(rc));
    }
}

void InspectedFlows::SetVerdicts(const std::vector<HeldPacket>& packets, bool drop) {
    // Each held packet gets exactly one verdict, all of the same kind.
    for (const HeldPacket& h : packets) streamQueue_.SetVerdict(h.packetId, drop ? Verdict::kDrop : Verdict::kAccept);
}

}  // namespace hbt

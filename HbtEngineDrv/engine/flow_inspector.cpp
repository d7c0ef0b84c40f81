/*
 * Tracks the TCP flows picked for inspection and decides, for each stream segment, whether the
 * flow stays under inspection. FlowEstablished associates a shared FlowContext with the platform
 * and then links it into flows_ under mutex_. FlowDeleted and RemoveAll unlink it, and inList
 * keeps them from removing the same context twice. StreamClassify does one of three things: it
 * queues segments to the program as stream events and blocks the original, it rewrites sent data
 * through an injection, or it lets the flow go by removing the platform's context. Operation finds
 * a linked flow by id and serves the detach and inject requests through which captured data goes
 * back into the stream.
 */
#include "HbtEngineDrv/engine/flow_inspector.h"

#include "HbtEngineDrv/engine/capture_pattern.h"
#include "HbtEngineDrv/engine/nfe_engine.h"
#include "HbtEngineDrv/engine/request_line_insertion.h"
#include "engine_protocol/nfe_flow_operation.h"
#include "engine_protocol/nfe_protocol.h"

namespace hbt {

namespace {
// Expedited data in either direction is never inspected, and a segment that carries any of these
// flags ends inspection of the flow.
constexpr uint32_t kExpeditedFlags = NFE_STREAM_FLAG_RECEIVE_EXPEDITED | NFE_STREAM_FLAG_SEND_EXPEDITED;
// Inject accepts an empty payload only when one of these flags is set, so an empty injection can
// only close a direction.
constexpr uint32_t kDisconnectFlags = NFE_STREAM_FLAG_RECEIVE_DISCONNECT | NFE_STREAM_FLAG_SEND_DISCONNECT;
// Insertion-mode stream events say in the answer-flags field whether an insertion was made.
constexpr uint32_t kInsertionNotMade = 1;
// Capture-mode stream events are queued with 0, which keeps them apart from both insertion
// answers.
constexpr uint32_t kInsertionMade = 2;
}  // namespace

// The trailing return covers a value outside the four the switch names.
uint32_t ProtocolStatus(InjectionResult result) {
    switch (result) {
        case InjectionResult::kDone: return kStatusSuccess;
        case InjectionResult::kNoFlow: return kStatusNotFound;
        case InjectionResult::kInvalid: return kStatusInvalidParameter;
        case InjectionResult::kFailed: return kStatusUnsuccessful;
    }
    return kStatusUnsuccessful;
}

FlowInspector::FlowInspector(NfeEngine& engine, FilterPlatform& platform) : engine_(engine), platform_(platform) {}

// Runs only for TCP flows that passed the engine's guards and that the redirector accepted as
// inspected. Association comes first, so a failure leaves nothing in flows_ and queues no
// established event.
void FlowInspector::FlowEstablished(const ClassifyInfo& info) {
    auto context = std::make_shared<FlowContext>();
    context->flowId = *info.flowHandle;
    context->processId = info.processId.value_or(0);
    context->endpointHandle = *info.endpointHandle;
    if (!platform_.AssociateFlowContext(context->flowId, context)) {
        engine_.Message("238:Flow context association failed", kStatusUnsuccessful, context->processId);
        return;
    }
    {
        // inList is set under the same lock as the push, so FlowDeleted and RemoveAll always agree
        // on whether the context is still linked.
        std::lock_guard lock(mutex_);
        context->inList = true;
        flows_.push_back(context);
    }
    // The event is queued without a flow pointer, so a later detach does not touch it; when
    // CreateEvent fails, it has already posted its own message.
    if (auto event = engine_.CreateEvent(NFE_EVENT_FLOW_ESTABLISHED, info, nullptr, {})) {
        engine_.QueueEvent(std::move(*event), nullptr);
    }
}

void FlowInspector::FlowDeleted(const std::shared_ptr<FlowContext>& context) {
    if (!context) {
        // Without a context nothing tells which flow ended, nor of which family.
        engine_.Message("336:NfeCalloutFlowDelete: flowContext=0", kStatusUnsuccessful, 0);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // RemoveAll may already have popped this context. The flag prevents a second removal, and
        // list::remove matches by shared_ptr identity.
        if (context->inList) {
            flows_.remove(context);
            context->inList = false;
        }
    }
    // The context is unlinked even while the engine is stopped; only the event depends on
    // activity.
    if (!engine_.IsActive()) return;
    NfeEvent event;
    event.type = NFE_EVENT_FLOW_DELETED;
    event.flowId = context->flowId;
    event.processId = context->processId;
    engine_.QueueEvent(std::move(event), nullptr);
}

// Any branch that leaves endInspection true makes the platform drop the flow context, and the flow
// is allowed from then on. For example, in insertion mode a first sent segment of 120 bytes that
// gets an insertion is blocked, and bytesSent ends at insertionDataLength + 120.
StreamAction FlowInspector::StreamClassify(const ClassifyInfo& info, const StreamSegment& segment,
                                           const std::shared_ptr<FlowContext>& contextPtr) {
    FlowContext& context = *contextPtr;
    const auto config = engine_.Config();
    const bool received = (segment.streamFlags & NFE_STREAM_FLAG_RECEIVE) != 0;
    const std::size_t length = segment.data.size();
    bool endInspection = true;
    StreamAction action = StreamAction::kNone;

    if ((segment.streamFlags & kExpeditedFlags) != 0) {
        engine_.Message("156:Expedited stream data is not supported", kStatusUnsuccessful, context.flowId);
    } else if (context.bytesSent == 0 && (received || (length == 0 && context.bytesReceived == 0))) {
        // The server spoke first, or the connection ended before any data: nothing to judge.
    } else if (config->InsertionActive()) {
        endInspection = false;
        if (!received && length != 0) {
            const bool inserted = InsertRequestLine(*config, segment, context);
            QueueStreamEvent(info, segment, context, inserted ? kInsertionMade : kInsertionNotMade);
            if (inserted) action = StreamAction::kBlock;
        }
    } else if (config->HasCapturePatterns() && Capture(*config, info, segment, context)) {
        endInspection = false;
        action = StreamAction::kBlock;
    }

    // The counters change only after the branches above, so bytesSent == 0 there means no sent
    // data has been seen yet.
    if (received) {
        context.bytesReceived += length;
    } else {
        context.bytesSent += length;
    }
    if (!endInspection) return action;
    // A failed removal is reported, but the flow is still allowed.
    if (!platform_.RemoveFlowContext(context.flowId)) {
        engine_.Message("255:Flow context removal failed", kStatusUnsuccessful, context.flowId);
    }
    return StreamAction::kAllowConnection;
}

bool FlowInspector::Capture(const NfeConfig& config, const ClassifyInfo& info, const StreamSegment& segment,
                            FlowContext& context) {
    // A detached flow is never captured again, and returning false here ends its inspection.
    if (context.detached.load()) return false;
    // The first bytes the application sends decide whether the flow is captured at all.
    if (context.bytesSent == 0 && !segment.data.empty() &&
        !MatchesCapturePattern(config, segment.data.data(), segment.data.size())) {
        return false;
    }
    return QueueStreamEvent(info, segment, context, 0);
}

bool FlowInspector::QueueStreamEvent(const ClassifyInfo& info, const StreamSegment& segment, FlowContext& context,
                                     uint32_t answerFlags) {
    // The context pointer goes to QueueEvent so the queue can tie the event to this flow for a
    // later detach.
    std::optional<NfeEvent> event = engine_.CreateEvent(NFE_EVENT_STREAM_DATA, info, &context, segment.data);
    if (!event) {
        engine_.Message("72:CreateNfeEvent failed", kStatusUnsuccessful, context.flowId);
        return false;
    }
    event->streamFlags = segment.streamFlags;
    event->answerFlags = answerFlags;
    return engine_.QueueEvent(std::move(*event), &context);
}

// BuildRequestLineInsertion returns nullopt when the segment gets no insertion. The injection runs
// quietly because a failure is messaged here, with its own text.
bool FlowInspector::InsertRequestLine(const NfeConfig& config, const StreamSegment& segment, FlowContext& context) {
    std::optional<std::vector<uint8_t>> changed = BuildRequestLineInsertion(config, segment.data);
    if (!changed) return false;
    const InjectionResult result = Inject(context, NFE_STREAM_FLAG_SEND, std::move(*changed), true);
    if (result != InjectionResult::kDone) {
        engine_.Message("81:InjectStreamData failed", ProtocolStatus(result), context.flowId);
        return false;
    }
    // The inserted bytes count as sent, in addition to the segment length that StreamClassify adds
    // afterwards.
    context.bytesSent += config.insertionDataLength;
    return true;
}

InjectionResult FlowInspector::Inject(const FlowContext& context, uint32_t flags, std::vector<uint8_t> data,
                                      bool quiet) {
    // quiet suppresses the failure message for callers that report failures themselves or ignore
    // them.
    if (data.empty() && (flags & kDisconnectFlags) == 0) {
        engine_.Message("77:dataLength=0 but flags!=*_DISCONNECT", kStatusInvalidParameter, flags);
        return InjectionResult::kInvalid;
    }
    const InjectionResult result = platform_.InjectStream(StreamInjection{context.flowId, flags, std::move(data)});
    if (result != InjectionResult::kDone && !quiet) {
        engine_.Message("107:Stream injection failed", ProtocolStatus(result), context.flowId);
    }
    return result;
}

// After the first failed injection, the remaining segments are still taken but dropped. The loop
// therefore runs until the queue holds nothing more for this flow and has marked it detached.
void FlowInspector::Detach(const std::shared_ptr<FlowContext>& context) {
    bool injecting = true;
    // Each still-queued segment of the flow goes back into the stream in queue
    // order; the last take marks the flow detached under the queue lock, so no
    // later segment can slip into the queue.
    while (std::optional<NfeEvent> event = engine_.Queue().TakeStreamEvent(context->flowId, context.get())) {
        if (injecting) {
            injecting = Inject(*context, event->streamFlags, std::move(event->data), true) == InjectionResult::kDone;
        }
    }
}

// Only flows still in flows_ can be operated on; a flow that has already been removed answers
// kNoFlow. An inject here is not quiet, so a failure is also messaged.
InjectionResult FlowInspector::Operation(const NfeFlowOperation& operation) {
    std::shared_ptr<FlowContext> context = Find(operation.flowId);
    if (!context) return InjectionResult::kNoFlow;
    switch (operation.operation) {
        case NFE_FLOW_DETACH:
            Detach(context);
            return InjectionResult::kDone;
        case NFE_FLOW_INJECT:
            return Inject(*context, operation.streamFlags, operation.data, false);
        default:
            return InjectionResult::kInvalid;
    }
}

// Each context is unlinked under the lock, and its injection and platform removal then run without
// the lock held. With disconnect, an empty receive-disconnect injection closes the connection
// towards the local application.
void FlowInspector::RemoveAll(bool disconnect) {
    for (;;) {
        std::shared_ptr<FlowContext> context;
        {
            std::lock_guard lock(mutex_);
            if (flows_.empty()) return;
            context = flows_.front();
            flows_.pop_front();
            context->inList = false;
        }
        if (disconnect) Inject(*context, NFE_STREAM_FLAG_RECEIVE | NFE_STREAM_FLAG_RECEIVE_DISCONNECT, {}, false);
        if (!platform_.RemoveFlowContext(context->flowId)) {
            engine_.Message("156:Flow context removal failed", kStatusUnsuccessful, context->flowId);
        }
    }
}

// A linear scan. The list stays short because the engine's guards stop adding flows at
// kMaxFlowContexts.
std::shared_ptr<FlowContext> FlowInspector::Find(uint64_t flowId) const {
    std::lock_guard lock(mutex_);
    for (const auto& context : flows_) {
        if (context->flowId == flowId) return context;
    }
    return nullptr;
}

std::size_t FlowInspector::Count() const {
    std::lock_guard lock(mutex_);
    return flows_.size();
}

}  // namespace hbt

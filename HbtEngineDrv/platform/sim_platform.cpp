/*
 * Implements FilterPlatform in memory for tests. Test calls stand in for kernel events and reach
 * the attached FilterHandler, while the engine's calls back into the platform are only recorded
 * for the test to read. All state sits behind one mutex, and every method releases it before
 * calling the handler, so the engine can call back into the platform from inside a classify call.
 * Connect, endpoint and flow handles all come from one counter, so no two are ever equal. Attach
 * must come before any simulated event, because the handler is called through handler_ as it was
 * set.
 */
#include "HbtEngineDrv/platform/sim_platform.h"

namespace hbt {

SimPlatform::SimPlatform(std::chrono::steady_clock::time_point start) : now_(start) {}

void SimPlatform::Advance(std::chrono::steady_clock::duration by) {
    std::lock_guard lock(mutex_);
    now_ += by;
}

std::chrono::steady_clock::time_point SimPlatform::Now() {
    std::lock_guard lock(mutex_);
    return now_;
}

SimPlatform::ConnectResult SimPlatform::Connect(const SimConnection& connection) {
    ConnectResult result;
    {
        std::lock_guard lock(mutex_);
        // Each connect takes two handles: the first gets 0x1000 and 0x1001, the second 0x1002 and
        // 0x1003.
        result.connectHandle = nextHandle_++;
        result.endpointHandle = nextHandle_++;
        // As the kernel's rules do: a port not asked for never reaches the engine.
        const bool passes = !ports_.Holds(connection.remote.Port()) ||
                            (!connection.forwardedFrom.empty() && !forwarded_.Watches(connection.forwardedFrom));
        // A TCP connect passes without reaching the engine when its remote port is not held by the
        // port rules, or when it is forwarded from an interface that is not watched. Its handles
        // are still returned, with action left at kPermit. A connect of any other protocol always
        // reaches the handler.
        if (connection.protocol == kProtocolTcp && passes) {
            ++passedConnects_;
            return result;
        }
    }
    ClassifyInfo info;
    info.protocol = connection.protocol;
    info.processId = connection.processId;
    info.applicationPath = connection.applicationPath;
    info.local = connection.local;
    info.remote = connection.remote;
    info.endpointHandle = result.endpointHandle;
    info.connectHandle = result.connectHandle;
    info.alreadyRedirected = connection.alreadyRedirected;
    info.forwardedFrom = connection.forwardedFrom;
    result.action = handler_->ClassifyConnect(info);
    return result;
}

uint64_t SimPlatform::Establish(const SimConnection& connection, uint64_t endpointHandle) {
    uint64_t flowId = 0;
    {
        std::lock_guard lock(mutex_);
        flowId = nextHandle_++;
        // A flow starts without a context, and Segment asks the engine nothing until
        // AssociateFlowContext has given it one.
        flows_[flowId] = SimFlow{connection, endpointHandle, nullptr};
    }
    ClassifyInfo info;
    info.protocol = connection.protocol;
    info.processId = connection.processId;
    info.applicationPath = connection.applicationPath;
    info.local = connection.local;
    info.remote = connection.remote;
    info.flowHandle = flowId;
    info.endpointHandle = endpointHandle;
    handler_->ClassifyFlowEstablished(info);
    return flowId;
}

StreamAction SimPlatform::Segment(uint64_t flowId, uint32_t streamFlags, std::vector<uint8_t> data) {
    ClassifyInfo info;
    std::shared_ptr<FlowContext> context;
    {
        std::lock_guard lock(mutex_);
        auto it = flows_.find(flowId);
        if (it == flows_.end() || !it->second.context) return StreamAction::kNone;
        const SimFlow& flow = it->second;
        info.local = flow.connection.local;
        info.remote = flow.connection.remote;
        info.flowHandle = flowId;
        info.endpointHandle = flow.endpointHandle;
        // Copying the shared_ptr keeps the context alive during the handler call, even if another
        // thread detaches it in the meantime.
        context = flow.context;
    }
    return handler_->ClassifyStream(info, StreamSegment{streamFlags, std::move(data)}, context);
}

void SimPlatform::EndFlow(uint64_t flowId) {
    // Detaching the context first means only one of EndFlow and RemoveFlowContext can hand a given
    // context to FlowDeleted. A flow that is already detached ends without any FlowDeleted call.
    std::shared_ptr<FlowContext> context = DetachContext(flowId);
    {
        std::lock_guard lock(mutex_);
        flows_.erase(flowId);
    }
    if (context) handler_->FlowDeleted(context);
}

std::shared_ptr<FlowContext> SimPlatform::DetachContext(uint64_t flowId) {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(flowId);
    if (it == flows_.end()) return nullptr;
    // The flow stays in the map but is no longer inspected.
    return std::exchange(it->second.context, nullptr);
}

bool SimPlatform::IsInspected(uint64_t flowId) const {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(flowId);
    return it != flows_.end() && it->second.context != nullptr;
}

std::vector<ConnectCompletion> SimPlatform::Completions(uint64_t connectHandle) const {
    std::lock_guard lock(mutex_);
    std::vector<ConnectCompletion> found;
    for (const auto& [handle, completion] : completions_) {
        if (handle == connectHandle) found.push_back(completion);
    }
    return found;
}

std::size_t SimPlatform::CompletionCount() const {
    std::lock_guard lock(mutex_);
    return completions_.size();
}

std::vector<StreamInjection> SimPlatform::Injections() const {
    std::lock_guard lock(mutex_);
    return injections_;
}

void SimPlatform::SetInjectionResult(InjectionResult result) {
    std::lock_guard lock(mutex_);
    injectionResult_ = result;
}

std::size_t SimPlatform::RedirectReleaseCount() const {
    std::lock_guard lock(mutex_);
    return redirectReleases_;
}

void SimPlatform::ReleaseRedirects() {
    std::lock_guard lock(mutex_);
    ++redirectReleases_;
}

void SimPlatform::CompleteConnect(uint64_t connectHandle, const ConnectCompletion& completion) {
    std::lock_guard lock(mutex_);
    completions_.emplace_back(connectHandle, completion);
    // Nested batches raise the depth, so a completion counts as batched anywhere inside the
    // outermost batch. It is recorded at once either way.
    if (batchDepth_ > 0) ++batchedCompletions_;
}

void SimPlatform::BeginCompletionBatch() {
    std::lock_guard lock(mutex_);
    ++batchDepth_;
}

void SimPlatform::EndCompletionBatch() {
    std::lock_guard lock(mutex_);
    --batchDepth_;
}

std::size_t SimPlatform::BatchedCompletionCount() const {
    std::lock_guard lock(mutex_);
    return batchedCompletions_;
}

InjectionResult SimPlatform::InjectStream(const StreamInjection& injection) {
    std::lock_guard lock(mutex_);
    // Only successful injections are recorded. With kNoFlow or kFailed set, the injection is
    // dropped and that result is returned, and the flow id is never checked against flows_.
    if (injectionResult_ == InjectionResult::kDone) injections_.push_back(injection);
    return injectionResult_;
}

bool SimPlatform::AssociateFlowContext(uint64_t flowId, std::shared_ptr<FlowContext> context) {
    std::lock_guard lock(mutex_);
    auto it = flows_.find(flowId);
    // An unknown flow fails, and so does a second association, which leaves the first context in
    // place.
    if (it == flows_.end() || it->second.context) return false;
    it->second.context = std::move(context);
    return true;
}

bool SimPlatform::RemoveFlowContext(uint64_t flowId) {
    std::shared_ptr<FlowContext> context = DetachContext(flowId);
    if (!context) return false;
    // FlowDeleted runs before this returns, which the platform contract allows.
    handler_->FlowDeleted(context);
    return true;
}

}  // namespace hbt

namespace hbt {

bool SimPlatform::SetConnectPorts(const NfePortRules& ports) {
    std::lock_guard lock(mutex_);
    // After FailConnectPorts(true), the previous rules stay in place and false is returned.
    if (failPorts_) return false;
    ports_ = ports;
    return true;
}

bool SimPlatform::SetForwardedInterfaces(const NfeForwardedInterfaces& interfaces) {
    std::lock_guard lock(mutex_);
    // FailConnectPorts has no effect here, so this always succeeds.
    forwarded_ = interfaces;
    return true;
}

NfeForwardedInterfaces SimPlatform::ForwardedInterfaces() const {
    std::lock_guard lock(mutex_);
    return forwarded_;
}

NfePortRules SimPlatform::ConnectPorts() const {
    std::lock_guard lock(mutex_);
    return ports_;
}

std::size_t SimPlatform::PassedConnectCount() const {
    std::lock_guard lock(mutex_);
    return passedConnects_;
}

void SimPlatform::FailConnectPorts(bool fail) {
    std::lock_guard lock(mutex_);
    failPorts_ = fail;
}

}  // namespace hbt

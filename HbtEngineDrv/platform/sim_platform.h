#pragma once
// SimPlatform: an in-memory filtering platform that tests drive. It turns
// simulated connects, flows, segments and flow ends into classify calls of the
// engine and records every completion and injection the engine makes. Time
// stands still until the test advances it.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "HbtEngineDrv/platform/filter_platform.h"

namespace hbt {

struct SimConnection {
    uint32_t processId = 4242;
    std::string applicationPath = "/usr/bin/curl";
    SocketAddressSlot local = SocketAddressSlot::Ipv4({10, 0, 0, 2}, 40000);
    SocketAddressSlot remote = SocketAddressSlot::Ipv4({192, 0, 2, 1}, 80);
    uint8_t protocol = kProtocolTcp;
    bool alreadyRedirected = false;
    std::string forwardedFrom;  // a forwarded connect's incoming interface
};

class SimPlatform : public FilterPlatform {
public:
    explicit SimPlatform(std::chrono::steady_clock::time_point start =
                             std::chrono::steady_clock::time_point(std::chrono::seconds(100)));

    void Attach(FilterHandler& handler) { handler_ = &handler; }
    void Advance(std::chrono::steady_clock::duration by);

    struct ConnectResult {
        uint64_t connectHandle = 0;
        uint64_t endpointHandle = 0;
        ConnectAction action = ConnectAction::kPermit;
    };
    ConnectResult Connect(const SimConnection& connection);
    // The connection of an earlier Connect is established; returns its flow id.
    uint64_t Establish(const SimConnection& connection, uint64_t endpointHandle);
    // Stream data of an established flow; without an associated context the
    // segment simply passes (kNone) and the engine is not asked.
    StreamAction Segment(uint64_t flowId, uint32_t streamFlags, std::vector<uint8_t> data);
    // The connection ended.
    void EndFlow(uint64_t flowId);

    bool IsInspected(uint64_t flowId) const;
    // Every completion of the held connect, in order (more than one is a fault).
    std::vector<ConnectCompletion> Completions(uint64_t connectHandle) const;
    std::size_t CompletionCount() const;
    // Completions made inside a completion batch.
    std::size_t BatchedCompletionCount() const;
    // The injections that were done.
    std::vector<StreamInjection> Injections() const;
    // Every injection from now on ends with `result`.
    void SetInjectionResult(InjectionResult result);
    // How often the engine let its redirect targets go.
    std::size_t RedirectReleaseCount() const;
    // The ports whose connects reach the engine, as the engine last set them.
    NfePortRules ConnectPorts() const;
    // Connects that went on without reaching the engine.
    std::size_t PassedConnectCount() const;
    void FailConnectPorts(bool fail);
    // The interfaces whose forwarded connects reach the engine, as it last set them.
    NfeForwardedInterfaces ForwardedInterfaces() const;

    // FilterPlatform
    std::chrono::steady_clock::time_point Now() override;
    void CompleteConnect(uint64_t connectHandle, const ConnectCompletion& completion) override;
    void BeginCompletionBatch() override;
    void EndCompletionBatch() override;
    InjectionResult InjectStream(const StreamInjection& injection) override;
    bool AssociateFlowContext(uint64_t flowId, std::shared_ptr<FlowContext> context) override;
    bool RemoveFlowContext(uint64_t flowId) override;
    void ReleaseRedirects() override;
    bool SetConnectPorts(const NfePortRules& ports) override;
    bool SetForwardedInterfaces(const NfeForwardedInterfaces& interfaces) override;

private:
    struct SimFlow {
        SimConnection connection;
        uint64_t endpointHandle = 0;
        std::shared_ptr<FlowContext> context;
    };

    std::shared_ptr<FlowContext> DetachContext(uint64_t flowId);

    FilterHandler* handler_ = nullptr;
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point now_;
    uint64_t nextHandle_ = 0x1000;
    std::map<uint64_t, SimFlow> flows_;
    std::vector<std::pair<uint64_t, ConnectCompletion>> completions_;
    int batchDepth_ = 0;
    std::size_t batchedCompletions_ = 0;
    std::vector<StreamInjection> injections_;
    InjectionResult injectionResult_ = InjectionResult::kDone;
    std::size_t redirectReleases_ = 0;
    NfePortRules ports_;
    NfeForwardedInterfaces forwarded_;
    std::size_t passedConnects_ = 0;
    bool failPorts_ = false;
};

}  // namespace hbt

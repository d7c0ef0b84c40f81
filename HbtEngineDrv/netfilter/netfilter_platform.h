#pragma once
// NetfilterPlatform: the engine's filtering platform on Linux. Outgoing TCP
// connects are held in a netfilter queue until the engine answers; answers
// become verdicts (with a packet mark for redirects and inspection); payload
// packets of inspected connections go through a second queue, where held
// packets stand for captured segments and injections release them. One loop
// thread reads both queues and the ends of tracked connections; the tables
// live in HeldConnects and InspectedFlows.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HbtEngineDrv/netfilter/command_queue.h"
#include "HbtEngineDrv/netfilter/conntrack_client.h"
#include "HbtEngineDrv/netfilter/forwarded_connects.h"
#include "HbtEngineDrv/netfilter/held_connects.h"
#include "HbtEngineDrv/netfilter/libvirt_domains.h"
#include "HbtEngineDrv/netfilter/inspected_flows.h"
#include "HbtEngineDrv/netfilter/netfilter_rules.h"
#include "HbtEngineDrv/netfilter/nf_queue.h"
#include "HbtEngineDrv/netfilter/process_attribution.h"
#include "HbtEngineDrv/netfilter/rule_monitor.h"
#include "HbtEngineDrv/netfilter/sock_diag.h"
#include "HbtEngineDrv/platform/filter_platform.h"

struct pollfd;

namespace hbt {

struct NetfilterOptions {
    uint16_t connectQueue = 4770;
    uint16_t streamQueue = 4771;
    uint32_t queueLength = 8192;
    std::chrono::milliseconds monitorInterval{2000};
    // Connecting processes recorded by eBPF as they connect; without it, or
    // where the kernel refuses the program, each process is searched for in /proc.
    bool bpfAttribution = true;
    // Receives the platform's diagnostics (one line each).
    std::function<void(const std::string&)> log;
};

class NetfilterPlatform final : public FilterPlatform {
public:
    explicit NetfilterPlatform(NetfilterOptions options = {});
    ~NetfilterPlatform() override;
    NetfilterPlatform(const NetfilterPlatform&) = delete;
    NetfilterPlatform& operator=(const NetfilterPlatform&) = delete;

    // Loads the eBPF recording of connecting processes, or says once why
    // /proc is searched instead; true when eBPF records them. Start does it
    // when it was not done before; done first, the capabilities that loading
    // needs can be given up before any thread starts.
    bool StartAttribution();
    // Opens the queues, installs the rules and starts reporting to `handler`.
    // On failure nothing of ours is left installed.
    bool Start(FilterHandler& handler, std::string* error);
    // Lets every held packet go, removes the rules and our connection-tracking
    // entries. Safe to call more than once.
    void Stop();

    // FilterPlatform. CompleteConnect reports the connection's establishment
    // (ClassifyFlowEstablished) before it returns, so that the SYN already
    // carries the inspection mark when the engine inspects the flow: the
    // engine must not hold a lock across CompleteConnect that its
    // ClassifyFlowEstablished takes. Everything else the engine hears of
    // comes from the platform's own thread.
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    void CompleteConnect(uint64_t connectHandle, const ConnectCompletion& completion) override;
    // The verdicts of a batch go to the kernel in one write.
    void BeginCompletionBatch() override { NfQueue::BeginVerdictBatch(); }
    void EndCompletionBatch() override { NfQueue::EndVerdictBatch(); }
    InjectionResult InjectStream(const StreamInjection& injection) override;
    bool AssociateFlowContext(uint64_t flowId, std::shared_ptr<FlowContext> context) override;
    bool RemoveFlowContext(uint64_t flowId) override;
    // Removes the DNAT rules of every redirect target (each program start
    // brings a new proxy address).
    void ReleaseRedirects() override;
    bool SetConnectPorts(const NfePortRules& ports) override;
    bool SetForwardedInterfaces(const NfeForwardedInterfaces& interfaces) override;

private:
    void Log(const std::string& line);
    void Loop();
    void ReadQueues(const pollfd* fds);
    void OnConnectPacket(QueuedPacket&& packet);
    // A forwarded SYN as the engine hears of it; nullopt for one between
    // hosts of the network it came from, which is let go.
    std::optional<ClassifyInfo> DescribeForwarded(const QueuedPacket& packet, const TcpFourTuple& tuple);
    void OnStreamPacket(QueuedPacket&& packet);
    void OnConnectionEnd(const TcpFourTuple& tuple, uint32_t mark);
    uint32_t RedirectMark(const TcpFourTuple& tuple, const SocketAddressSlot& to);
    void FinishConnect(PendingConnect pending, uint32_t mark, bool redirected);
    // Takes a flow out of the tables; its held packets pass (or are dropped
    // when `drop`), and the engine hears that it ended.
    void EndFlow(uint64_t flowId, bool drop, uint32_t connectionMark);
    void ReportEnded(const std::shared_ptr<FlowContext>& ended);
    void AcceptAll(const std::vector<uint32_t>& packetIds, uint32_t mark = 0);
    void ReleaseEverything();

    NetfilterOptions options_;
    bool attributionStarted_ = false;
    FilterHandler* handler_ = nullptr;
    NetfilterRules rules_;
    NfQueue connectQueue_;
    NfQueue streamQueue_;
    ConntrackClient conntrack_;
    SockDiag sockDiag_;
    ProcessAttribution attribution_;
    ForwardingInterfaces forwarding_;  // the loop thread's
    LibvirtDomains virtualMachines_;   // the loop thread's
    HeldConnects connects_;
    InspectedFlows flows_;
    RuleMonitor monitor_;

    CommandQueue commands_;
    std::atomic<bool> running_{false};
    std::thread loop_;
    bool started_ = false;
};

}  // namespace hbt

/*
 * Runs the engine's Linux platform. Start opens both queues and connection tracking, loads process
 * attribution and then the rules, and starts a loop thread that polls the connect queue, the
 * stream queue, the command queue and conntrack end events. Each SYN is described, either as a
 * local process's connect or as a forwarded one, and held in connects_ until it is completed.
 * Completion tells the engine that the flow is established and accepts the held packets with an
 * inspection or redirect mark. Flow ends that other threads ask for are posted to commands_, so
 * EndFlow and FlowDeleted run on the loop thread. Stop undoes Start in reverse order.
 */
#include "HbtEngineDrv/netfilter/netfilter_platform.h"

#include <errno.h>
#include <netinet/in.h>  // before the kernel headers, which defer to it
#include <linux/netfilter.h>
#include <poll.h>
#include <string.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include "HbtEngineDrv/netfilter/bpf_connect_owners.h"
#include "HbtEngineDrv/netfilter/packet_marks.h"
#include "HbtEngineDrv/netfilter/tcp_packet.h"
#include "engine_protocol/nfe_protocol.h"

namespace hbt {
namespace {

// The poll timeout makes the loop wake at least once a second, so answers are pruned even when no
// descriptor is ready.
constexpr int kLoopTickMs = 1000;
constexpr std::chrono::seconds kPruneInterval{1};

// Six bytes as lower-case, colon-separated hex: 17 characters plus the terminating NUL fill the
// 18-byte buffer.
std::string MacText(const uint8_t* mac) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

}  // namespace

// Depends on declaration order: options_ is initialized before rules_ reads its queue numbers, and
// sockDiag_, streamQueue_ and conntrack_ are constructed before attribution_ and flows_ take
// references to them.
NetfilterPlatform::NetfilterPlatform(NetfilterOptions options)
    : options_(std::move(options)),
      rules_({options_.connectQueue, options_.streamQueue}),
      attribution_(sockDiag_),
      flows_(streamQueue_, conntrack_, sockDiag_, [this](const std::string& line) { Log(line); }),
      monitor_(rules_, options_.monitorInterval, [this](const std::string& line) { Log(line); }) {}

NetfilterPlatform::~NetfilterPlatform() { Stop(); }

void NetfilterPlatform::Log(const std::string& line) {
    if (options_.log) {
        options_.log(line);
    } else {
        std::cerr << line << std::endl;
    }
}

// `error` must be non-null, because it is written on every failure path. handler_ is set even when
// Start fails.
bool NetfilterPlatform::Start(FilterHandler& handler, std::string* error) {
    if (started_) {
        *error = "already started";
        return false;
    }
    handler_ = &handler;
    if (!sockDiag_.Ok()) {
        // The errno of the failed socket() is long gone by now: the socket kept it.
        *error = std::string("socket diagnostics are not available: ") + strerror(sockDiag_.OpenError());
        return false;
    }
    // Short-circuit evaluation: after the first failure no later open is tried.
    if (!connectQueue_.Open(options_.connectQueue, options_.queueLength, error) ||
        !streamQueue_.Open(options_.streamQueue, options_.queueLength, error) || !conntrack_.Open(error) ||
        !conntrack_.ListenForEnds(error)) {
        connectQueue_.Close();
        streamQueue_.Close();
        return false;
    }
    commands_.Open();
    started_ = true;
    // Stop clears attributionStarted_, so a Start after a Stop loads attribution again.
    if (!attributionStarted_) StartAttribution();  // before the rules, so that the first connects held were recorded
    // started_ is already true at this point, so Stop really runs and undoes the queues, conntrack
    // and commands opened above.
    if (!rules_.Install(error)) {
        Stop();
        return false;
    }
    // Set before the thread starts; otherwise Loop could see false and return at once.
    running_ = true;
    loop_ = std::thread([this] { Loop(); });
    monitor_.Start();
    return true;
}

// The order matters. running_ is cleared and the command queue woken so that poll returns; the
// loop is joined before this thread touches the queues and tables, so nothing races the loop.
void NetfilterPlatform::Stop() {
    if (!started_) return;
    running_ = false;
    commands_.Wake();
    monitor_.Stop();
    if (loop_.joinable()) loop_.join();
    attribution_.UseConnectOwners(nullptr);
    attributionStarted_ = false;

    // No new packet reaches the queues once the rules are gone; what is
    // still queued or held then passes, so closing the queues drops nothing.
    std::string error;
    if (!rules_.Remove(&error)) Log("Removing the engine's rules failed: " + error);
    ReleaseEverything();
    // Packets queued before the rules went away are drained and accepted without a mark.
    connectQueue_.Receive([this](QueuedPacket&& p) { connectQueue_.SetVerdict(p.id, Verdict::kAccept); });
    streamQueue_.Receive([this](QueuedPacket&& p) { streamQueue_.SetVerdict(p.id, Verdict::kAccept); });
    // Removes the conntrack entries whose mark carries the platform's tag bits under kMarkTagMask.
    conntrack_.DeleteMarked(kMarkTag, kMarkTagMask);
    connectQueue_.Close();
    streamQueue_.Close();
    commands_.Close();
    started_ = false;
}

// attributionStarted_ is set even on failure, so Start does not try to load eBPF again.
bool NetfilterPlatform::StartAttribution() {
    attributionStarted_ = true;
    if (!options_.bpfAttribution) {
        Log("Connects are attributed to their processes through /proc: eBPF is turned off");
        return false;
    }
    std::string error;
    std::unique_ptr<BpfConnectOwners> owners = BpfConnectOwners::Load(error);
    if (!owners) {
        Log("Connects are attributed to their processes through /proc: " + error);
        return false;
    }
    attribution_.UseConnectOwners(std::move(owners));
    Log("Connects are attributed to their processes by eBPF");
    return true;
}

// Held connects are accepted with mark 0, which means they are neither inspected nor redirected.
void NetfilterPlatform::ReleaseEverything() {
    AcceptAll(connects_.TakeAllPackets());
    flows_.ReleaseAll();
}

void NetfilterPlatform::Loop() {
    std::chrono::steady_clock::time_point lastPrune = Now();
    while (running_) {
        pollfd fds[4] = {{connectQueue_.Fd(), POLLIN, 0},
                         {streamQueue_.Fd(), POLLIN, 0},
                         {commands_.Fd(), POLLIN, 0},
                         {conntrack_.EventFd(), POLLIN, 0}};
        // revents start at 0 in the initializer, so on a timeout or EINTR ReadQueues handles
        // nothing.
        const int n = poll(fds, 4, kLoopTickMs);
        if (n < 0 && errno != EINTR) {
            Log(std::string("Waiting for packets failed: ") + strerror(errno));
            break;
        }
        // Stop's Wake makes poll return; this check keeps the loop from handling packets once Stop
        // has begun.
        if (!running_) break;
        ReadQueues(fds);
        // Pruned by time, not on idle ticks: a busy machine never idles.
        if (const auto now = Now(); now - lastPrune > kPruneInterval) {
            connects_.PruneAnswers(now);
            lastPrune = now;
        }
    }
}

// Pending commands run first, so flows ended by a posted EndFlow are gone before their stream
// packets are read.
void NetfilterPlatform::ReadQueues(const pollfd* fds) {
    if (fds[2].revents != 0) commands_.RunPending();
    if (fds[0].revents != 0) {
        // Retransmitted SYNs and connects let go at once are answered together.
        CompletionBatch batch(*this);
        // Receive returns false on failure, and errno is read right after it.
        if (!connectQueue_.Receive([this](QueuedPacket&& p) { OnConnectPacket(std::move(p)); })) {
            Log(std::string("Reading the connect queue failed: ") + strerror(errno));
        }
    }
    if (fds[1].revents != 0 && !streamQueue_.Receive([this](QueuedPacket&& p) { OnStreamPacket(std::move(p)); })) {
        Log(std::string("Reading the stream queue failed: ") + strerror(errno));
    }
    if (fds[3].revents != 0) {
        conntrack_.ReadEnds([this](const TcpFourTuple& t, uint32_t mark) { OnConnectionEnd(t, mark); });
    }
}

void NetfilterPlatform::AcceptAll(const std::vector<uint32_t>& packetIds, uint32_t mark) {
    for (uint32_t id : packetIds) connectQueue_.SetVerdict(id, Verdict::kAccept, mark);
}

void NetfilterPlatform::OnConnectPacket(QueuedPacket&& packet) {
    const auto parsed = TcpPacket::Parse(packet.payload.data(), packet.payload.size());
    // A packet that does not parse as TCP, or is not a SYN, passes unmarked.
    if (!parsed || !parsed->Syn()) {
        connectQueue_.SetVerdict(packet.id, Verdict::kAccept);
        return;
    }
    const TcpFourTuple tuple = TupleOf(*parsed, true);
    // A retransmitted SYN joins its held connect, or gets the answer it already had.
    const HeldConnects::SynMatch match = connects_.Match(tuple, parsed->sequence, packet.id);
    if (match.kind == HeldConnects::SynMatch::Kind::kJoined) return;
    if (match.kind == HeldConnects::SynMatch::Kind::kAnswered) {
        connectQueue_.SetVerdict(packet.id, Verdict::kAccept, match.mark);
        return;
    }
    // The PRE_ROUTING hook means the SYN was forwarded. A connect that cannot be described passes
    // unheld and unmarked.
    std::optional<ClassifyInfo> described =
        packet.hook == NF_INET_PRE_ROUTING ? DescribeForwarded(packet, tuple) : attribution_.DescribeConnect(tuple);
    if (!described) {
        connectQueue_.SetVerdict(packet.id, Verdict::kAccept);
        return;
    }
    const ClassifyInfo info = connects_.Hold(tuple, parsed->sequence, packet.id, std::move(*described));
    // A permit completes the connect at once on the loop thread. Any other answer leaves its
    // packets held in connects_.
    if (handler_->ClassifyConnect(info) == ConnectAction::kPermit) {
        CompleteConnect(info.connectHandle, ConnectCompletion{});
    }
}

std::optional<ClassifyInfo> NetfilterPlatform::DescribeForwarded(const QueuedPacket& packet,
                                                                 const TcpFourTuple& tuple) {
    std::optional<std::string> from = forwarding_.Of(packet.inInterface, tuple, Now());
    if (!from) return std::nullopt;
    ClassifyInfo info = attribution_.DescribeForwarded(tuple, std::move(*from));
    // Not a container's: perhaps a virtual machine's, by the interface that sent it.
    if (info.forwardedName.empty() && packet.hardwareAddressLength == 6) {
        info.forwardedName = virtualMachines_.DomainOf(MacText(packet.hardwareAddress.data()), Now());
    }
    return info;
}

void NetfilterPlatform::CompleteConnect(uint64_t connectHandle, const ConnectCompletion& completion) {
    // An unknown handle, or one already taken, gives nullopt, so a second CompleteConnect for the
    // same connect does nothing.
    std::optional<PendingConnect> pending = connects_.Take(connectHandle);
    if (!pending) return;
    // A redirect whose mark comes back as 0 (refused or failed) is handled like no redirect, so
    // the connect goes through establishment and may be inspected.
    const uint32_t mark = completion.redirect ? RedirectMark(pending->tuple, completion.newRemote) : 0;
    // Done on the caller's thread: the connect goes on without waiting for ours.
    FinishConnect(std::move(*pending), mark, mark != 0);
}

uint32_t NetfilterPlatform::RedirectMark(const TcpFourTuple& tuple, const SocketAddressSlot& to) {
    // Example: an IPv4 connect redirected to an IPv6 address, or to an address that is neither
    // family, gets mark 0 and passes unredirected.
    if (to.IsIpv6() != tuple.ipv6 || (!to.IsIpv4() && !to.IsIpv6())) {
        Log("A redirect to another address family was ignored");
        return 0;
    }
    RedirectTarget target;
    target.ipv6 = to.IsIpv6();
    std::memcpy(target.address.data(), to.AddressBytes(), to.AddressLength());
    target.port = to.Port();
    std::string error;
    const uint32_t mark = rules_.RedirectMark(target, &error);
    if (mark == 0) Log("A redirect could not be set up: " + error);
    return mark;
}

void NetfilterPlatform::ReleaseRedirects() {
    std::string error;
    if (!rules_.ReleaseRedirects(&error)) Log("Removing the redirect rules failed: " + error);
}

bool NetfilterPlatform::SetForwardedInterfaces(const NfeForwardedInterfaces& interfaces) {
    std::string error;
    if (rules_.SetForwardedInterfaces(interfaces, &error)) return true;
    Log("The rules for forwarded connects could not be changed: " + error);
    return false;
}

bool NetfilterPlatform::SetConnectPorts(const NfePortRules& ports) {
    std::string error;
    if (rules_.SetConnectPorts(ports, &error)) return true;
    Log("The connect rules could not be changed: " + error);
    return false;
}

void NetfilterPlatform::FinishConnect(PendingConnect pending, uint32_t mark, bool redirected) {
    // Redirected connects never reach Establish, so they are never inspected.
    if (!redirected) {
        // The engine decides at flow establishment whether it inspects the
        // connection; the answer is known now, so the SYN carries the
        // inspection mark from the start.
        ClassifyInfo established = flows_.Establish(pending.handle, pending.tuple, std::move(pending.info));
        handler_->ClassifyFlowEstablished(established);
        if (flows_.KeepIfInspected(pending.handle, std::move(established))) mark = kMarkInspect;
    }
    // The answer is recorded under the tuple and initial sequence number, so a later retransmitted
    // SYN is matched to it and gets the same mark.
    connects_.RecordAnswer(pending.tuple, pending.isn, mark, Now());
    AcceptAll(pending.packetIds, mark);
}

bool NetfilterPlatform::AssociateFlowContext(uint64_t flowId, std::shared_ptr<FlowContext> context) {
    return flows_.Associate(flowId, std::move(context));
}

bool NetfilterPlatform::RemoveFlowContext(uint64_t flowId) {
    // Only inspected flows can be removed. True means the end has been scheduled, not that it has
    // happened.
    if (!flows_.IsInspected(flowId)) return false;
    // The engine may hold its own locks here; it hears of the end from the loop.
    commands_.Post([this, flowId] { EndFlow(flowId, false, kConnMarkReleased); });
    return true;
}

void NetfilterPlatform::EndFlow(uint64_t flowId, bool drop, uint32_t connectionMark) {
    // A null context (a flow that had none) means the engine is not told of the end.
    ReportEnded(flows_.End(flowId, drop, connectionMark));
}

void NetfilterPlatform::ReportEnded(const std::shared_ptr<FlowContext>& ended) {
    if (ended) handler_->FlowDeleted(ended);
}

void NetfilterPlatform::OnConnectionEnd(const TcpFourTuple& tuple, uint32_t mark) {
    // Only connections carrying the inspect or blocked connection mark are looked up. The flow
    // ends with its held packets passing and no connection mark set (0).
    if (mark != kConnMarkInspect && mark != kConnMarkBlocked) return;
    if (const std::optional<uint64_t> id = flows_.FlowOf(tuple)) EndFlow(*id, false, 0);
}

void NetfilterPlatform::OnStreamPacket(QueuedPacket&& packet) {
    const std::optional<StreamWork> work = flows_.Take(std::move(packet));
    // nullopt means Take already gave the packet its verdict.
    if (!work) return;
    const StreamAction action = handler_->ClassifyStream(work->info, work->segment, work->context);
    // Finish returns a context only when the engine's action ended the flow; the engine then hears
    // of the end.
    ReportEnded(flows_.Finish(*work, action));
}

InjectionResult NetfilterPlatform::InjectStream(const StreamInjection& injection) {
    // Injections that do not close run directly on the caller's thread.
    if (!InspectedFlows::ClosesTowardsApplication(injection)) return flows_.Inject(injection);
    const InjectionResult result = flows_.CloseTowardsApplication(injection.flowId);
    // Ended from the loop, which drops what still arrives meanwhile.
    if (result == InjectionResult::kDone) commands_.Post([this, id = injection.flowId] { EndFlow(id, true, 0); });
    return result;
}

}  // namespace hbt

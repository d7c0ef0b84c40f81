/*
 * Runs the engine's event loop: it reads batches of events from the device, decodes them one at a
 * time and handles each by type. Connect requests are decided at once, but their answers are held
 * and sent together when the batch is used up. A redirect record is stored before each redirect
 * answer. Each established flow gets a traffic processor, keyed by flow id, that judges stream
 * data into injections, closes or releases. Refused handshakes are folded and written by a
 * background thread. When the device closes under a read, engine state is dropped and the loop
 * waits for the engine to return.
 */
#include "engine_client/engine_event_loop.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "engine_protocol/byte_order.h"
#include "engine_protocol/nfe_protocol.h"
#include "log/log.h"
#include "platform/socket_address.h"
#include "rules/preferences.h"
#include "text/application_name.h"
#include "text/text_conversion.h"
#include "tls_inspect/intercepted_traffic_processor.h"

namespace hbt {

namespace {

using namespace std::chrono_literals;

// The port inspected by default; it is always among the held connect ports.
constexpr uint16_t kTlsPort = 443;
// Failed reads back off 1, 2 and 4 seconds, then 8 seconds per retry.
constexpr std::chrono::seconds kLongestReadBackoff = 8s;
// Reopen attempts wait 0.5, 1, 2 and 4 seconds, then 5 seconds each.
constexpr std::chrono::milliseconds kFirstReopenWait = 500ms;
constexpr std::chrono::milliseconds kLongestReopenWait = 5s;
// The internal type that Dispatch's switch matches for stream data events.
constexpr uint32_t kMappedStreamData = 3;
// Room for the events one read takes; a larger event grows it.
constexpr std::size_t kEventBatchBytes = 64 * 1024;
// A disconnect or abort flag marks that direction as ending, and OnStreamClosing injects nothing
// into it.
constexpr uint32_t kSendClosing = NFE_STREAM_FLAG_SEND_DISCONNECT | NFE_STREAM_FLAG_SEND_ABORT;
constexpr uint32_t kReceiveClosing = NFE_STREAM_FLAG_RECEIVE_DISCONNECT | NFE_STREAM_FLAG_RECEIVE_ABORT;

// Unknown types become 0, and Dispatch logs them as unexpected.
uint32_t MapEventType(uint32_t type) {
    switch (type) {
        case NFE_EVENT_MESSAGE:
        case NFE_EVENT_CONNECT_REDIRECT:
        case NFE_EVENT_FLOW_ESTABLISHED:
        case NFE_EVENT_FLOW_DELETED: return type;
        case NFE_EVENT_STREAM_DATA: return kMappedStreamData;
        default: return 0;
    }
}

bool IsLoopbackDestination(const SocketAddressSlot& destination) {
    if (destination.IsIpv4()) return destination.Ipv4Address() == std::array<uint8_t, 4>{127, 0, 0, 1};
    if (destination.IsIpv6()) {
        std::array<uint8_t, 16> loopback{};
        loopback[15] = 1;
        return destination.Ipv6Address() == loopback;
    }
    return false;
}

std::string ApplicationPathOf(const NfeEvent& event) {
    return event.applicationPathLength == 0 ? std::string() : event.ApplicationPath();
}

// Each range includes both of its ends.
bool PortInRanges(uint16_t port, const std::vector<uint32_t>& ranges) {
    for (uint32_t range : ranges) {
        if (PortRangeFirst(range) <= port && port <= PortRangeLast(range)) return true;
    }
    return false;
}

// Gives "[address]:port" when bracketed and "address:port" otherwise.
std::string EndpointText(const SocketAddressSlot& address, bool bracketed) {
    const std::string ip = IpAddressText(address);
    return (bracketed ? "[" + ip + "]" : ip) + ":" + std::to_string(address.Port());
}

// The counter of a cut's cause, beside kTlsFlowsBlocked.
EngineCounter TlsCutCounter(const std::optional<RefusalLine>& refusal) {
    if (!refusal) return EngineCounter::kTlsCutsForOther;
    return refusal->cause == TlsCutCause::kVersion ? EngineCounter::kTlsCutsForVersion
                                                   : EngineCounter::kTlsCutsForCipherSuite;
}

}  // namespace

std::string EventDescription(const NfeEvent& event) { return EventDescription(event.source, event.destination); }

// The source's family decides the brackets for both ends.
std::string EventDescription(const SocketAddressSlot& source, const SocketAddressSlot& destination) {
    const bool ipv6 = source.IsIpv6();
    return EndpointText(source, ipv6) + "->" + EndpointText(destination, ipv6);
}

// The checks run in order, and the first that matches leaves the connect alone. The
// listed-application check skips forwarded connects, whose path is an origin text rather than a
// file.
ConnectDecision DecideConnect(EngineEventHost& host, const SocketAddressSlot& destination,
                              const std::string& applicationPath, bool forwarded) {
    if (IsLoopbackDestination(destination)) return ConnectDecision::kLeaveAlone;
    const std::shared_ptr<const Preferences> snapshot = host.PreferencesSnapshot();
    const Preferences& preferences = *snapshot;
    if (!preferences.enabled) return ConnectDecision::kLeaveAlone;
    // Held just before the interfaces were taken back.
    if (forwarded && !preferences.enforceForwarded) return ConnectDecision::kLeaveAlone;
    if (preferences.IsAddressInExcludedRanges(destination)) return ConnectDecision::kLeaveAlone;
    if (host.IsTemporarilyExcluded(destination)) return ConnectDecision::kLeaveAlone;
    if (!forwarded && preferences.IsApplicationListed(ApplicationFileName(applicationPath))) {
        return ConnectDecision::kLeaveAlone;
    }
    const ApplicationMode* mode = FindApplicationMode(preferences.applicationModes, applicationPath);
    if (mode && mode->mode == ApplicationModeKind::kOff) return ConnectDecision::kLeaveAlone;
    if (PortInRanges(destination.Port(), preferences.httpPorts)) {
        // Redirected into a full proxy, the connection would hang: it goes direct instead.
        return host.AdmitToProxy() ? ConnectDecision::kRedirect : ConnectDecision::kLeaveAlone;
    }
    // Otherwise port 443, or any port while all ports are monitored, is inspected, and the rest go
    // direct.
    if (destination.Port() == kTlsPort || preferences.monitorSslOnAllPorts) return ConnectDecision::kInspect;
    return ConnectDecision::kLeaveAlone;
}

NfePortRules ConnectPortsToHold(const Preferences& preferences) {
    // Not narrowed while OFF: the core switches itself ON and OFF (start-up,
    // a lost engine) without configuring the engine, and ON must act at once.
    if (preferences.monitorSslOnAllPorts) return NfePortRules::All();
    // HTTP ranges 80 and 8000-8080, for example, give holds for 443-443, 80-80 and 8000-8080.
    std::vector<NfePortRange> ranges{{kTlsPort, kTlsPort}};
    for (uint32_t range : preferences.httpPorts) ranges.push_back({PortRangeFirst(range), PortRangeLast(range)});
    return NfePortRules::Of(std::move(ranges));
}

NfeForwardedInterfaces ForwardedInterfacesToWatch(const Preferences& preferences) {
    NfeForwardedInterfaces watched;
    if (!preferences.enforceForwarded) return watched;
    // Each name is translated into the engine's form; the list stays empty while forwarded
    // connections are not enforced.
    for (const std::string& name : preferences.forwardedInterfaces) watched.names.push_back(EngineInterfaceName(name));
    return watched;
}

std::string ForwardedOrigin(const NfeEvent& event) {
    const std::string route = IpAddressText(event.source) + " via " + event.forwardedFrom;
    // Gives "name (address via interface)" when the engine reports a name, and "address via
    // interface" otherwise.
    return event.forwardedName.empty() ? route : event.forwardedName + " (" + route + ")";
}

// With no clock given, the loop uses RefusalFolding's own clock.
EngineEventLoop::EngineEventLoop(EngineEventHost& host, NfeDeviceClient& client, Sleeper sleeper, Clock clock)
    : host_(host),
      client_(client),
      sleeper_(std::move(sleeper)),
      clock_(clock ? std::move(clock) : Clock(RefusalFolding::Clock::now)) {}

// Writes the refusals still folded when the loop is destroyed.
EngineEventLoop::~EngineEventLoop() { refusals_.WriteAll(); }

void EngineEventLoop::Run() {
    // Stopped and joined when Run returns; it writes what is left then.
    std::jthread refusalWriter([this](std::stop_token stop) { refusals_.WriteUntilStopped(stop); });
    // A fresh buffer and an empty batch make the first Step read.
    eventBuffer_.assign(kEventBatchBytes, 0);
    batchOffset_ = batchEnd_ = 0;
    std::chrono::seconds backoff{0};
    for (;;) {
        StepResult result = Step();
        if (result == StepResult::kStop) break;
        if (result == StepResult::kEngineGone) {
            if (!TakeUpRestartedEngine()) break;
            backoff = 0s;
        } else if (result == StepResult::kHandled) {
            backoff = 0s;
        } else if (result == StepResult::kReadFailed) {
            // A kHandledWithError step neither sleeps nor resets the backoff.
            backoff = backoff == 0s ? 1s : std::min(backoff * 2, kLongestReadBackoff);
            sleeper_(backoff);
        }
    }
    // Frees the buffer between runs.
    eventBuffer_.clear();
    eventBuffer_.shrink_to_fit();
}

EngineEventLoop::StepResult EngineEventLoop::Step() {
    // Restores the buffer to batch size if it was left smaller.
    if (eventBuffer_.size() < kEventBatchBytes) eventBuffer_.resize(kEventBatchBytes);
    StepResult result = NextEvent();
    // A failed decode skips dispatch but still counts as a step.
    if (result == StepResult::kHandled) result = Dispatch(event_);
    if (result == StepResult::kStop) {
        // The engine lets the connects still held go when it stops.
        for (const HeldAnswer& held : heldAnswers_) {
            if (held.record) host_.WithdrawRedirectRecord(*held.record);
        }
        heldAnswers_.clear();
    } else if (BatchUsedUp()) {
        // The answers of a batch go out together, before the next read waits.
        const StepResult sent = SendAnswers();
        // Only a clean step takes the sending result; a stop, a lost engine or an earlier error
        // keeps its own result.
        if (result == StepResult::kHandled) result = sent;
    }
    return result;
}

// Loops only past empty reads, and returns after one event or one failure.
EngineEventLoop::StepResult EngineEventLoop::NextEvent() {
    for (;;) {
        if (!host_.IsRunning()) return StepResult::kStop;
        if (BatchUsedUp()) {
            uint32_t bytes = 0;
            EngineError error = client_.GetEvents(eventBuffer_, bytes);
            // Checked again after the read, because the core may stop while the read waited.
            if (!host_.IsRunning()) return StepResult::kStop;
            if (error.kind == EngineErrorKind::kNoEvent) continue;
            if (!error.Succeeded()) {
                CLog(kLogError) << "GetEvent failed with error " << error.text;
                // Only a device closed under the waiting read fails the wait; the
                // core closes it only after it stopped running.
                return error.kind == EngineErrorKind::kDeviceClosed ? StepResult::kEngineGone : StepResult::kReadFailed;
            }
            batchOffset_ = 0;
            batchEnd_ = bytes;
        }
        // Counted for each event taken from the batch, not for each read.
        host_.Count(EngineCounter::kEngineEventsRead);
        if (!host_.IsRunning()) return StepResult::kStop;
        // The client has checked that every event of the batch is whole.
        const uint8_t* at = eventBuffer_.data() + batchOffset_;
        // An event's size is the header plus its data length field. Adding it moves the offset to
        // the next event, even when the decode below fails.
        const std::size_t size = kNfeEventHeaderSize + GetU32(at + nfe_event_offset::kDataLength);
        batchOffset_ += size;
        return NfeEvent::DecodeInto(at, size, event_) ? StepResult::kHandled : StepResult::kHandledWithError;
    }
}

// Drops held answers, redirect records and flow processors, all of which name connections of an
// engine instance that has ended.
void EngineEventLoop::ForgetEngineState() {
    heldAnswers_.clear();
    host_.ClearRedirectRecords();
    flows_.clear();
}

bool EngineEventLoop::TakeUpRestartedEngine() {
    CLog(kLogError) << "Network Engine is gone. Protection is off until it is back.";
    // Closed before waiting, so that ReopenEngine opens a fresh device.
    client_.CloseDevice();
    ForgetEngineState();
    // A failure after the engine returns is quiet again, as if it were the first.
    redirectFailures_ = 0;
    host_.EngineGone();
    // A service manager starts the engine again within seconds; a quiet
    // attempt every few seconds costs nothing meanwhile.
    std::chrono::milliseconds wait = kFirstReopenWait;
    for (;;) {
        sleeper_(wait);
        if (!host_.IsRunning()) return false;
        if (host_.ReopenEngine()) break;
        wait = std::min(wait * 2, kLongestReopenWait);
    }
    CLog(kLogAlways) << "Network Engine is back. Protection restored.";
    return true;
}

EngineEventLoop::StepResult EngineEventLoop::Dispatch(const NfeEvent& event) {
    const uint32_t type = MapEventType(event.type);
    host_.Count(EngineCounter::kEngineEventsHandled);
    // Refusals that are due are written on every event as well as by the writer thread.
    refusals_.WriteDue(clock_());
    // Connects are handled before the description is built, since they do not use it.
    if (type == NFE_EVENT_CONNECT_REDIRECT) return OnConnect(event);
    const std::string description = EventDescription(event);
    switch (type) {
        case NFE_EVENT_MESSAGE: return OnMessage(event);
        case NFE_EVENT_FLOW_ESTABLISHED: return OnFlowEstablished(event, description);
        case kMappedStreamData: return OnStreamData(event, description);
        case NFE_EVENT_FLOW_DELETED: return OnFlowDeleted(event);
        default:
            CLog(kLogError) << "NEGetEvent return unexpected event type: " << event.type;
            return StepResult::kHandled;
    }
}

// For information messages, parameter 1 means started and 2 means stopped. Status 1 with parameter
// 2 marks an automatic stop, which drops the engine state and starts the engine again.
EngineEventLoop::StepResult EngineEventLoop::OnMessage(const NfeEvent& event) {
    const uint64_t status = event.messageStatus;
    const uint64_t parameter = event.messageParameter;
    const std::string text = event.MessageText();
    if (event.messageSeverity == NFE_SEVERITY_INFORMATION) {
        if (parameter == 1) {
            CLog(kLogVerbose) << "Network Engine started.";
        } else if (parameter == 2 && status != 1) {
            CLog(kLogNormal) << "Network Engine stopped.";
        } else if (parameter == 2) {
            CLog(kLogNormal) << "Network Engine was stopped automatically. Restarting.";
            ForgetEngineState();
            EngineError error = client_.Start();
            if (!error.Succeeded()) CLog(kLogError) << "Start failed with error " << error.text;
        }
        return StepResult::kHandled;
    }
    if (event.messageSeverity == NFE_SEVERITY_ERROR) {
        // This error line is dropped while the display is off.
        if (host_.DisplayOff() && text.find("Abandoned redirection request detected") != std::string::npos) {
            return StepResult::kHandled;
        }
        CLog(kLogError) << "Event Message: " << text << ". Error=" << status << ", Param=" << parameter;
    }
    return StepResult::kHandled;
}

EngineEventLoop::StepResult EngineEventLoop::OnConnect(const NfeEvent& event) {
    host_.Count(EngineCounter::kConnectRequests);
    HeldAnswer held;
    // A forwarded connect is named by its origin instead of a process.
    const bool forwarded = !event.forwardedFrom.empty();
    held.applicationPath = forwarded ? std::make_shared<const std::string>(ForwardedOrigin(event))
                                     : ConnectingApplication(event);
    held.decision = DecideConnect(host_, event.destination, *held.applicationPath, forwarded);
    uint32_t flags = NFE_ANSWER_PERMIT;
    if (held.decision == ConnectDecision::kRedirect) {
        // The record is stored before the answer goes out, so the proxy can find it when the
        // connection arrives.
        held.record = host_.AppendRedirectRecord(event.source, event.destination, event.processId,
                                                 *held.applicationPath);
        flags = NFE_ANSWER_REDIRECT;
    } else if (held.decision == ConnectDecision::kInspect) {
        flags = NFE_ANSWER_PERMIT | NFE_ANSWER_INSPECT;
    }
    // The proxy address family follows the source, and any source that is not IPv4 gets the IPv6
    // socket.
    held.answer = {event.redirectRequestId, host_.ProxyAddress(event.source.Family() != kFamilyIpv4), flags};
    held.processId = event.processId;
    held.source = event.source;
    held.destination = event.destination;
    held.loopback = IsLoopbackDestination(event.destination);
    // A queue time of zero makes ReportAnswer skip the decision timing.
    held.heldSince = event.queueTime;
    heldAnswers_.push_back(std::move(held));
    return StepResult::kHandled;
}

// Keeps the last path's raw bytes and its shared string. A run of connects from the same
// application then shares one string instead of decoding the path each time.
std::shared_ptr<const std::string> EngineEventLoop::ConnectingApplication(const NfeEvent& event) {
    // The length is clamped to the event's data size.
    const std::size_t length = std::min<std::size_t>(event.applicationPathLength, event.data.size());
    const auto path = event.data.begin(), pathEnd = event.data.begin() + static_cast<std::ptrdiff_t>(length);
    if (!lastApplication_ || !std::equal(path, pathEnd, lastApplicationBytes_.begin(), lastApplicationBytes_.end())) {
        lastApplicationBytes_.assign(path, pathEnd);
        lastApplication_ = std::make_shared<const std::string>(ApplicationPathOf(event));
    }
    return lastApplication_;
}

EngineEventLoop::StepResult EngineEventLoop::SendAnswers() {
    if (heldAnswers_.empty()) return StepResult::kHandled;
    answers_.clear();
    for (const HeldAnswer& held : heldAnswers_) answers_.push_back(held.answer);
    // One call answers the whole batch, and the results line up with the held answers by index.
    client_.ProcessRedirects(answers_, answerResults_);
    StepResult result = StepResult::kHandled;
    for (std::size_t i = 0; i < heldAnswers_.size(); ++i) {
        ReportAnswer(heldAnswers_[i], answerResults_[i]);
        if (!answerResults_[i].Succeeded()) result = StepResult::kHandledWithError;
    }
    heldAnswers_.clear();
    return result;
}

void EngineEventLoop::ReportAnswer(const HeldAnswer& held, const EngineError& error) {
    const char* application = held.applicationPath->c_str();
    if (!error.Succeeded()) {
        if (held.record) host_.WithdrawRedirectRecord(*held.record);
        // A connect answered just as the engine stopped is expected once; repeated, it is worth a line.
        const bool quiet = error.kind == EngineErrorKind::kNotStarted && ++redirectFailures_ < 2;
        if (!quiet) CLog(kLogError, held.processId, application) << "ProcessRedirect failed with error " << error.text;
        return;
    }
    redirectFailures_ = 0;
    // The engine stamps the event on the machine's monotonic clock, which is ours too.
    const auto now = std::chrono::steady_clock::now();
    // A zero stamp, or one later than now, is not timed.
    if (held.heldSince.time_since_epoch().count() > 0 && held.heldSince <= now) {
        host_.ObserveConnectDecision(now - held.heldSince);
    }
    if (held.decision == ConnectDecision::kRedirect) {
        CLog line(kLogVerbose, held.processId, application);
        if (line.Enabled()) line << EventDescription(held.source, held.destination) << " " << "(process)";
        host_.Count(EngineCounter::kConnectionsToProxy);
    } else if (held.decision == ConnectDecision::kLeaveAlone && !held.loopback) {
        CLog line(kLogVerbose);
        if (line.Enabled()) line << EventDescription(held.source, held.destination) << " " << "(bypass)";
    }
}

EngineEventLoop::StepResult EngineEventLoop::OnFlowEstablished(const NfeEvent& event,
                                                                 const std::string& description) {
    host_.Count(EngineCounter::kFlowsEstablished);
    // A forwarded flow carries its origin text, just as its connect did.
    std::string applicationPath =
        event.forwardedFrom.empty() ? ApplicationPathOf(event) : ForwardedOrigin(event);
    host_.Count(EngineCounter::kFlowsInspected);
    // A flow id seen again reuses its processor and only refreshes its info.
    auto& processor = flows_[event.flowId];
    if (!processor) processor = std::make_shared<CInterceptedTrafficProcessor>(event.flowId);
    processor->SetFlowInfo(event.destination, description, event.processId, std::move(applicationPath));
    return StepResult::kHandled;
}

EngineEventLoop::StepResult EngineEventLoop::OnStreamData(const NfeEvent& event, const std::string& description) {
    host_.Count(EngineCounter::kStreamDataEvents);
    auto found = flows_.find(event.flowId);
    // A null entry is erased and the flow closed, like a flow never seen.
    if (found == flows_.end() || !found->second) {
        if (found != flows_.end()) flows_.erase(found);
        CLog(kLogError) << "FlowId " << event.flowId << " not found, connection closed (" << description << ")";
        return client_.CloseFlow(event, description, std::string()) ? StepResult::kHandled : StepResult::kHandledWithError;
    }
    std::shared_ptr<CInterceptedTrafficProcessor> processor = found->second;
    const uint32_t flags = event.streamFlags;
    if (processor->State() == FlowState::kDetached) {
        // A released connection's end may still be reported; data should not be.
        if (event.data.empty()) {
            CLog(kLogVerbose, event.processId, processor->ApplicationPath().c_str())
                << description << " released connection closed (flow " << event.flowId << ")";
            return StepResult::kHandled;
        }
        CLog(kLogError, event.processId, processor->ApplicationPath().c_str())
            << description << " the engine still reported " << event.data.size()
            << " bytes of a connection it was told to release (flow " << event.flowId << ")";
        return StepResult::kHandledWithError;
    }
    // Further data of a closed flow is ignored.
    if (processor->State() == FlowState::kClosed) return StepResult::kHandled;
    if (flags & (kSendClosing | kReceiveClosing)) return OnStreamClosing(event, *processor, description);

    // Judged in the application's own mode: the TLS policy holds in Strict Mode only.
    const std::shared_ptr<const Preferences> preferences =
        PreferencesForApplication(host_.PreferencesSnapshot(), processor->ApplicationPath());
    FlowVerdict verdict;
    // An event with neither direction flag leaves the verdict empty.
    if (flags & NFE_STREAM_FLAG_SEND) {
        processor->OutgoingData(event.data, *preferences, verdict);
    } else if (flags & NFE_STREAM_FLAG_RECEIVE) {
        processor->IncomingData(event.data, *preferences, verdict);
    }
    if (processor->State() == FlowState::kDetached && !verdict.bypass) {
        CLog(kLogError) << description << " the judgement released the connection without saying so; released "
                           "all the same (flow " << event.flowId << ")";
        verdict.bypass = true;
    }
    const std::string& path = processor->ApplicationPath();
    bool ok = true;
    // Outgoing data goes first, then incoming, then the close, then the release. Once a step
    // fails, the short-circuit skips the ones after it.
    if (!verdict.sendOut.empty()) ok = client_.InjectOut(event, description, path, verdict.sendOut);
    if (!verdict.deliverIn.empty()) ok = ok && client_.InjectIn(event, description, path, verdict.deliverIn);
    if (verdict.block) {
        // A client's quick retries count as the one refusal they repeat.
        const std::string destination = EndpointText(event.destination, event.destination.IsIpv6());
        // A block without a refusal line always counts. With one, it counts only when Add returns
        // true, which is how retries fold into one refusal.
        if (!verdict.refusal || refusals_.Add(*verdict.refusal, destination, clock_())) {
            host_.Count(EngineCounter::kTlsFlowsBlocked);
            host_.Count(TlsCutCounter(verdict.refusal));
        }
        ok = ok && client_.CloseFlow(event, description, path);
    }
    if (verdict.bypass) {
        host_.Count(EngineCounter::kTlsFlowsReleased);
        ok = ok && client_.DetachFlow(event, description, path);
    }
    if (!ok) {
        CLog(kLogError, event.processId, path.c_str()) << "Could not process event for flowId " << event.flowId;
        return StepResult::kHandledWithError;
    }
    return StepResult::kHandled;
}

// Flushes what the processor held, only in the directions that are not closing, then passes on the
// closing event's own data with its flags. Only a failed pass-on makes the step an error.
EngineEventLoop::StepResult EngineEventLoop::OnStreamClosing(const NfeEvent& event,
                                                               CInterceptedTrafficProcessor& processor,
                                                               const std::string& description) {
    CLog(kLogVerbose) << description << " closed by stream";
    FlowVerdict held;
    processor.CloseAndTakeHeld(held);
    const std::string& path = processor.ApplicationPath();
    const uint32_t flags = event.streamFlags;
    if (!held.deliverIn.empty() && !(flags & kReceiveClosing)) client_.InjectIn(event, description, path, held.deliverIn);
    if (!held.sendOut.empty() && !(flags & kSendClosing)) client_.InjectOut(event, description, path, held.sendOut);
    if (!event.data.empty() && !client_.Reinject(event, description, path, flags, event.data)) return StepResult::kHandledWithError;
    return StepResult::kHandled;
}

// Unknown flows are ignored, and Finish runs before the processor leaves the map.
EngineEventLoop::StepResult EngineEventLoop::OnFlowDeleted(const NfeEvent& event) {
    auto found = flows_.find(event.flowId);
    if (found == flows_.end()) return StepResult::kHandled;
    if (found->second) found->second->Finish();
    flows_.erase(found);
    return StepResult::kHandled;
}

}  // namespace hbt

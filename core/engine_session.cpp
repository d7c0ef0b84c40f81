/*
 * Runs the program's side of the engine: opening the device through the test opener or the socket
 * path, sending the configuration and port rules, starting the engine and the event loop's thread,
 * and switching the product when start-up ends, when the engine goes away and when it returns.
 * Those three switches take the preferences' edit lock, then stateLock_, in that order. They
 * re-apply the working record with kApplyOnly and refresh the interface after both locks are
 * released. The other methods pass the event loop's requests on to the proxy and the statistics.
 */
#include "core/engine_session.h"

#include <unistd.h>

#include <algorithm>

#include "core/preferences_keeper.h"
#include "core/proxy_server.h"
#include "engine_client/engine_event_loop.h"
#include "engine_protocol/nfe_protocol.h"
#include "log/log.h"
#include "platform/engine_socket_device.h"

namespace hbt {
namespace {

// One rule for the engine: `mask` goes with `pattern` byte for byte, and PushRules sends the two
// as parallel lists.
struct StreamPattern {
    std::vector<uint8_t> pattern;
    std::vector<uint8_t> mask;
};

// What the engine captures of an inspected flow's first segment: TLS and
// SSL 2 client hellos, and HTTP requests (which are then let go).
const std::vector<StreamPattern>& StreamPatterns() {
    static const std::vector<StreamPattern> patterns = {
        {{0x16, 0x03, 0x00, 0x00, 0x00, 0x01}, {0xFF, 0xFF, 0xF0, 0x00, 0x00, 0xFF}},
        {{0x80, 0x00, 0x01, 0x00, 0x02}, {0xC0, 0x00, 0xFF, 0xF0, 0xF0}},
        {{0x00, 0x00, 0x00, 0x01, 0x00, 0x02}, {0xC0, 0x00, 0x00, 0xFF, 0xF0, 0xF0}},
        {{'O', 'P', 'T'}, {0xFF, 0xFF, 0xFF}},
        {{'G', 'E', 'T'}, {0xFF, 0xFF, 0xFF}},
        {{'H', 'E', 'A'}, {0xFF, 0xFF, 0xFF}},
        {{'P', 'O', 'S'}, {0xFF, 0xFF, 0xFF}},
        {{'P', 'U', 'T'}, {0xFF, 0xFF, 0xFF}},
        {{'D', 'E', 'L'}, {0xFF, 0xFF, 0xFF}},
        {{'T', 'R', 'A'}, {0xFF, 0xFF, 0xFF}},
    };
    return patterns;
}

constexpr char kEngineRefusedStartRules[] =
    "The Network Engine refused the program's rules. A firewall command that failed is named, with its message, "
    "in the engine's log: journalctl -u hbt-engined (or its output when started by hand).";

}  // namespace

EngineSession::EngineSession(const std::atomic<bool>& running, ProxyServer& proxy, PreferencesKeeper& settings,
                             HbtStatistics& statistics, CoreUserInterface* const& userInterface,
                             Waiter waitUnlessStopped)
    : running_(running),
      proxy_(proxy),
      settings_(settings),
      statistics_(statistics),
      userInterface_(userInterface),
      client_(std::make_unique<NfeDeviceClient>([this](EngineOpenFailure& failure) -> std::unique_ptr<EngineDevice> {
          // Checked on each open, so a SetDeviceOpener made before Open decides both the first
          // open and every reopen.
          if (deviceOpener_) return deviceOpener_(failure);
          return SocketEngineDevice::Open(EngineDevicePath(), failure);
      })),
      eventLoop_(std::make_unique<EngineEventLoop>(*this, *client_, std::move(waitUnlessStopped))) {}

EngineSession::~EngineSession() { JoinEventLoop(); }

bool EngineSession::Open() { return client_->NfeOpenDevice(); }

bool EngineSession::ConfigureAndStart(std::wstring& fatalMessage) {
    if (!PushRules()) {
        // Drops the terminating NUL and widens each char on its own, which is enough because the
        // message is plain ASCII.
        fatalMessage = std::wstring(kEngineRefusedStartRules, kEngineRefusedStartRules + sizeof kEngineRefusedStartRules - 1);
        return false;
    }
    const EngineError started = client_->Start();
    if (!started.Succeeded()) {
        CLog(kLogError) << "Start failed with error " << started.text;
        // The engine's own error text goes only to the log; the caller gets the short fatal
        // message.
        fatalMessage = L"NEStart failed.";
        return false;
    }
    return true;
}

void EngineSession::StartEventLoop() {
    // The thread uses `this`; the destructor joins it, and the join only returns once StopEngine
    // has closed the device and so ended the loop's waiting request.
    eventThread_ = std::thread([this] { eventLoop_->Run(); });
}

void EngineSession::SwitchOnAfterStartUp() {
    {
        // Same lock order as EngineGone and ReopenEngine, which run on the event loop's thread.
        std::lock_guard edit(settings_.EditLock());
        std::lock_guard lock(stateLock_);
        if (engineLost_) {
            // EngineGone ran between StartEventLoop and here, so halted_ stays set and
            // ReopenEngine will switch the product ON instead.
            enabledBeforeHalt_ = true;  // lost since it started: on when it is back
        } else {
            halted_ = false;
            engineUp_ = true;
            // The working record rather than the one loaded at the start: a
            // change taken up during start-up stays.
            Preferences working = *settings_.Snapshot();
            working.enabled = true;
            // kApplyOnly: the record is applied but not saved, unlike the kApplyAndSave of the
            // exclusion prompts.
            settings_.Apply(working, PreferencesKeeper::kApplyOnly);
            LogProtectionOn(working);
        }
    }
    // Only after both locks are released, as in EngineGone and ReopenEngine.
    RefreshUserInterface();
}

// A program that started well says so at the default log level, with what it protects.
void EngineSession::LogProtectionOn(const Preferences& working) const {
    std::wstring ports = working.httpPortsText;  // a list written on several lines reads as one here
    // For example "80\r\n8080" becomes "80\r 8080" here and "80 8080" after the next line.
    std::replace(ports.begin(), ports.end(), L'\n', L' ');
    std::erase(ports, L'\r');
    CLog(kLogAlways) << "Protection is on: " << (working.allowInsecureIfNoHttps ? "Best-Effort Mode" : "Strict Mode")
                     << ", HTTP ports " << ports << ", Network Engine at "
                     << (deviceOpener_ ? std::string("a device of the caller's") : EngineDevicePath());
}

void EngineSession::StopEngine() {
    // Cleared even when the device was never opened, so EngineUp reads false from here on.
    engineUp_ = false;
    // Nothing to stop when the device was never opened or is already closed.
    if (!client_->IsOpen()) return;
    client_->Stop();
    client_->CloseDevice();  // also ends the event loop's waiting request
}

void EngineSession::JoinEventLoop() {
    // A second call, or one made when StartEventLoop never ran, does nothing; Stop and the
    // destructor both call it.
    if (eventThread_.joinable()) eventThread_.join();
}

void EngineSession::EngineGone() {
    {
        std::lock_guard edit(settings_.EditLock());
        std::lock_guard lock(stateLock_);
        Preferences working = *settings_.Snapshot();
        engineLost_ = true;
        engineUp_ = false;
        // Kept so that ReopenEngine restores the ON/OFF state the user had before the loss.
        enabledBeforeHalt_ = working.enabled;
        halted_ = true;
        settings_.Apply(working, PreferencesKeeper::kApplyOnly);  // switches the working record OFF
    }
    RefreshUserInterface();
}

bool EngineSession::ReopenEngine() {
    // The message ConfigureAndStart writes is dropped; its causes were logged.
    std::wstring failure;  // the reasons are in the log; a failed attempt is retried, never fatal
    // Stop clears running before it closes an open device: whichever of the two
    // sees the other's change last closes this one.
    if (!client_->NfeOpenDevice(AbsentEngineLog::kQuiet) || !ConfigureAndStart(failure) || !running_.load()) {
        // Reached when any of the three checks fails, including a start that succeeded after Stop
        // had cleared running_.
        client_->CloseDevice();
        return false;
    }
    {
        std::lock_guard edit(settings_.EditLock());
        std::lock_guard lock(stateLock_);
        Preferences working = *settings_.Snapshot();
        // The state saved by EngineGone, or true when the engine was lost during start-up.
        working.enabled = enabledBeforeHalt_;
        engineLost_ = false;
        halted_ = false;
        engineUp_ = true;
        settings_.Apply(working, PreferencesKeeper::kApplyOnly);
    }
    // Counted only for a reopen that succeeded.
    ++statistics_.engineReconnects;
    RefreshUserInterface();
    return true;
}

void EngineSession::RefreshUserInterface() {
    if (userInterface_) userInterface_->RefreshTrayAndDialog();
}

bool EngineSession::PushRules() {
    // Before the engine is opened, and after it is closed, there is nothing to configure.
    if (!client_->IsOpen()) return true;
    // Rebuilt on each push from the fixed table, split into parallel pattern and mask lists.
    std::vector<std::vector<uint8_t>> patterns;
    std::vector<std::vector<uint8_t>> masks;
    for (const StreamPattern& p : StreamPatterns()) {
        patterns.push_back(p.pattern);
        masks.push_back(p.mask);
    }
    // The engine is given the program's own process id with the patterns.
    const EngineError error = client_->SetConfig(static_cast<uint32_t>(::getpid()), patterns, masks);
    if (!error.Succeeded()) {
        CLog(kLogError) << "SetConfig failed with error " << error.text;
        return false;
    }
    // Port rules are sent only after the configuration was taken; a failed SetConfig skips them.
    return PushPortRules();
}

bool EngineSession::PushPortRules() {
    // Taken under the lock, so that of two pushes at once the later snapshot is sent last.
    std::lock_guard lock(portRulesLock_);
    const std::shared_ptr<const Preferences> snapshot = settings_.Snapshot();
    const NfePortRules ports = ConnectPortsToHold(*snapshot);
    // When the ranges cannot all be given to the engine, ConnectPortsToHold asks for every port.
    // That is logged only when the user did not ask to monitor all ports, and the rules are still
    // sent.
    if (ports.allPorts && !snapshot->monitorSslOnAllPorts) {
        CLog(kLogError) << "To many port rules for the engine (more than " << kNfeMaxPortRanges - 1
                        << " ranges after joining): it holds connects to every port, and the program still decides by "
                           "every range which are HTTP.";
    }
    const EngineError error = client_->SetPortRules(ports);
    if (!error.Succeeded()) {
        CLog(kLogError) << "SetPortRules failed with error " << error.text;
        return false;
    }
    // Taken from the same snapshot as the port rules, and sent only when they were accepted.
    const EngineError forwardedError = client_->SetForwardedInterfaces(ForwardedInterfacesToWatch(*snapshot));
    if (forwardedError.Succeeded()) return true;
    CLog(kLogError) << "SetForwardedInterfaces failed with error " << forwardedError.text;
    return false;
}

std::shared_ptr<const Preferences> EngineSession::PreferencesSnapshot() const { return settings_.Snapshot(); }

bool EngineSession::IsTemporarilyExcluded(const SocketAddressSlot& destination) const {
    return proxy_.IsTemporarilyExcluded(destination);
}

uint64_t EngineSession::AppendRedirectRecord(const SocketAddressSlot& clientAddress,
                                             const SocketAddressSlot& destination, uint32_t processId,
                                             const std::string& applicationPath) {
    // The returned id is what WithdrawRedirectRecord later takes.
    return proxy_.AddRedirectRecord(RedirectRecord{clientAddress, destination, processId, applicationPath});
}

void EngineSession::WithdrawRedirectRecord(uint64_t id) { proxy_.WithdrawRedirectRecord(id); }

void EngineSession::ClearRedirectRecords() { proxy_.ClearRedirectRecords(); }

SocketAddressSlot EngineSession::ProxyAddress(bool ipv6) const {
    return ipv6 ? proxy_.Ipv6Address() : proxy_.Ipv4Address();
}

void EngineSession::Count(EngineCounter counter) {
    HbtStatistics& s = statistics_;
    // Each counter raises exactly one statistics field; a value with no case raises none.
    switch (counter) {
        case EngineCounter::kEngineEventsRead: ++s.engineEventsRead; break;
        case EngineCounter::kEngineEventsHandled: ++s.engineEventsHandled; break;
        case EngineCounter::kConnectRequests: ++s.connectRequests; break;
        case EngineCounter::kConnectionsToProxy: ++s.connectionsToProxy; break;
        case EngineCounter::kFlowsEstablished: ++s.flowsEstablished; break;
        case EngineCounter::kFlowsInspected: ++s.flowsInspected; break;
        case EngineCounter::kStreamDataEvents: ++s.streamDataEvents; break;
        case EngineCounter::kTlsFlowsBlocked: ++s.tlsFlowsBlocked; break;
        case EngineCounter::kTlsCutsForVersion: ++s.tlsCutsForVersion; break;
        case EngineCounter::kTlsCutsForCipherSuite: ++s.tlsCutsForCipherSuite; break;
        case EngineCounter::kTlsCutsForOther: ++s.tlsCutsForOther; break;
        case EngineCounter::kTlsFlowsReleased: ++s.tlsFlowsReleased; break;
    }
}

void EngineSession::ObserveConnectDecision(std::chrono::nanoseconds waited) {
    statistics_.connectDecisionSeconds.Observe(waited);
}

bool EngineSession::AdmitToProxy() { return proxy_.Admit(); }

}  // namespace hbt

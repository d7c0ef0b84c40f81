#pragma once
// EngineSession: the program's side of the interception engine while it
// runs: the device client, the thread of the event loop that decides each
// connect, the rules sent to the engine, and the product's halt while the
// engine is being started or is away (lost, then taken up again).
//
// It is the event loop's host: redirected connects get their records at the
// proxy, and connects to the proxy's own destinations are left alone.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/core_user_interface.h"
#include "core/engine_rules.h"
#include "core/hbt_statistics.h"
#include "engine_client/engine_event_host.h"
#include "engine_client/nfe_device_client.h"

namespace hbt {

class EngineEventLoop;
class PreferencesKeeper;
class ProxyServer;

class EngineSession : public EngineEventHost, public EngineRules {
public:
    using Waiter = std::function<void(std::chrono::milliseconds)>;

    // `waitUnlessStopped` waits as long as given, or less when the program stops meanwhile.
    EngineSession(const std::atomic<bool>& running, ProxyServer& proxy, PreferencesKeeper& settings,
                  HbtStatistics& statistics, CoreUserInterface* const& userInterface, Waiter waitUnlessStopped);
    ~EngineSession() override;
    EngineSession(const EngineSession&) = delete;
    EngineSession& operator=(const EngineSession&) = delete;

    // Set before start-up, for tests: how the device is opened (the engine's
    // Unix socket unless set).
    void SetDeviceOpener(NfeDeviceClient::DeviceOpener opener) { deviceOpener_ = std::move(opener); }

    // Start-up's steps: the product is held OFF from its beginning, open the
    // device (false with the problem said), send
    // the configuration and start the engine (false with the fatal message),
    // run the event loop, and switch the product ON unless the engine was lost meanwhile.
    void BeginStartUp() { halted_ = true; }
    bool Open();
    EngineProblem OpenProblem() const { return client_->LastOpenProblem(); }
    bool ConfigureAndStart(std::wstring& fatalMessage);
    void StartEventLoop();
    void SwitchOnAfterStartUp();
    // Shutdown: stops the engine and closes its device, which ends the event
    // loop's waiting request; then JoinEventLoop.
    void StopEngine();
    void JoinEventLoop();

    void SetDisplayOff(bool off) { displayOff_ = off; }
    // Started, and neither gone nor stopped since.
    bool EngineUp() const { return engineUp_.load(); }
    // The ports whose connects the engine holds for the program.
    bool PushPortRules();

    // EngineRules
    bool Halted() const override { return halted_.load(); }
    bool PushRules() override;

    // EngineEventHost
    bool IsRunning() const override { return running_.load(); }
    std::shared_ptr<const Preferences> PreferencesSnapshot() const override;
    bool IsTemporarilyExcluded(const SocketAddressSlot& destination) const override;
    uint64_t AppendRedirectRecord(const SocketAddressSlot& clientAddress, const SocketAddressSlot& destination,
                                  uint32_t processId, const std::string& applicationPath) override;
    void WithdrawRedirectRecord(uint64_t id) override;
    void ClearRedirectRecords() override;
    SocketAddressSlot ProxyAddress(bool ipv6) const override;
    void Count(EngineCounter counter) override;
    void ObserveConnectDecision(std::chrono::nanoseconds waited) override;
    bool DisplayOff() const override { return displayOff_.load(); }
    bool AdmitToProxy() override;
    // The engine is gone: the product is OFF (halted) until ReopenEngine
    // succeeds, which switches it back as it was.
    void EngineGone() override;
    // Start-up's sequence on a device opened again; false (with the device
    // closed) while no engine takes it.
    bool ReopenEngine() override;

private:
    void LogProtectionOn(const Preferences& working) const;
    void RefreshUserInterface();

    const std::atomic<bool>& running_;
    ProxyServer& proxy_;
    PreferencesKeeper& settings_;
    HbtStatistics& statistics_;
    CoreUserInterface* const& userInterface_;
    NfeDeviceClient::DeviceOpener deviceOpener_;
    std::unique_ptr<NfeDeviceClient> client_;
    std::unique_ptr<EngineEventLoop> eventLoop_;
    std::thread eventThread_;
    std::mutex portRulesLock_;  // the last snapshot's ports reach the engine last
    // Set from the start of start-up until it has switched the product ON, and while the engine is away.
    std::atomic<bool> halted_{false};
    std::atomic<bool> displayOff_{false};
    std::atomic<bool> engineUp_{false};
    // Guards the switch between start-up, a lost engine and its return.
    std::mutex stateLock_;
    bool engineLost_ = false;
    bool enabledBeforeHalt_ = false;
};

}  // namespace hbt

#pragma once
// CHbtCore: the one core object of the program, a composition of parts that
// each own one job:
//   PreferencesKeeper  the working preferences, applying, saving and taking up a change (preferences_keeper.h)
//   ProxyServer        the loopback proxy: listeners, connection threads, redirect records (proxy_server.h)
//   EngineSession      the engine: device, event loop, rules, halt and return (engine_session.h)
//   ControlEndpoint    the block page links' web server on 127.0.0.1 (control_endpoint.h)
//   MetricsEndpoint    the metrics page for Prometheus, where metricsListen says (metrics_endpoint.h)
//   CaptivePortalWatch finds a captive portal when the network changes (captive_portal_watch.h)
// The core itself holds what they share (the statistics, whether the program
// runs, the front end, the HTTPS checker), the update check, and the start-up
// sequence that brings the parts up in order (start_up.cpp) and Stop that
// takes them down.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/captive_portal_watch.h"
#include "core/control_endpoint.h"
#include "core/core_user_interface.h"
#include "core/engine_session.h"
#include "core/metrics_endpoint.h"
#include "core/metrics_page.h"
#include "core/hbt_statistics.h"
#include "core/preferences_keeper.h"
#include "core/proxy_server.h"
#include "platform/folder_watch.h"
#include "update/update_checker.h"

namespace hbt {

class CHttpsChecker;

class CHbtCore {
public:
    CHbtCore();
    CHbtCore(const CHbtCore&) = delete;
    CHbtCore& operator=(const CHbtCore&) = delete;
    ~CHbtCore();

    // Set before Start: the front end (none for tests), and for tests and
    // benchmarks the HTTPS checker the proxy's connections ask and Stop stops
    // (the process-wide one unless set; a set checker keeps its cache file).
    void SetUserInterface(CoreUserInterface* userInterface) { userInterface_ = userInterface; }
    CoreUserInterface* UserInterface() const { return userInterface_; }
    void SetHttpsChecker(std::shared_ptr<CHttpsChecker> checker) { httpsChecker_ = std::move(checker); }

    // Sizes the proxy to the descriptor limit and starts the start-up
    // sequence on its own thread.
    void Start();
    // Orderly shutdown; called once, on the interface thread.
    void Stop();
    bool Running() const { return running_.load(); }
    // Waits as long as given, or less when the core stops meanwhile.
    void WaitUnlessStopped(std::chrono::milliseconds duration);
    // Starts an update check on its own thread; false when one runs already.
    bool StartUpdateCheck(bool silent);

    HbtStatistics& Statistics() { return statistics_; }
    PreferencesKeeper& Settings() { return settings_; }
    const PreferencesKeeper& Settings() const { return settings_; }
    ProxyServer& Proxy() { return proxy_; }
    EngineSession& Engine() { return engine_; }
    ControlEndpoint& Control() { return control_; }
    MetricsEndpoint& Metrics() { return metrics_; }

private:
    // start_up.cpp
    void RunMainThread();
    void WriteBanner();
    void WatchPolicy();
    // The start-up's decision on the update check.
    void DecideUpdateCheck(const Preferences& local);
    void ReportFatalError(const std::wstring& message);
    CHttpsChecker& HttpsChecker() const;
    MetricsGauges MetricsNow() const;

    HbtStatistics statistics_;
    std::atomic<bool> running_{true};
    std::mutex stopLock_;  // with stopSignal_, ends WaitUnlessStopped
    std::condition_variable stopSignal_;
    CoreUserInterface* userInterface_ = nullptr;
    std::shared_ptr<CHttpsChecker> httpsChecker_;  // null: the process-wide one
    PreferencesKeeper settings_;
    ProxyServer proxy_;
    EngineSession engine_;
    ControlEndpoint control_;
    MetricsEndpoint metrics_;
    FolderWatch policyWatch_;
    CaptivePortalWatch portal_;
    UpdateChecker updateChecker_;  // its check uses the settings store and the interface
    std::thread mainThread_;
};

}  // namespace hbt

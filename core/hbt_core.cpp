/*
 * Builds the core's parts, which reach back into the core through lambdas for the HTTPS checker,
 * the metrics text and waiting, and stops them in order. Stop clears running_ and wakes every
 * waiter. It then stops what brings new work (checks, updates, the exclusion timer, the portal,
 * the listeners, metrics, the engine) before it waits for resolutions, checks and threads already
 * under way.
 */
#include "core/hbt_core.h"

#include "https_check/https_checker.h"

namespace hbt {

CHbtCore::CHbtCore()
    : settings_(engine_, [this]() -> CHttpsChecker& { return HttpsChecker(); }, userInterface_),
      proxy_(running_, statistics_, settings_, [this]() -> CHttpsChecker& { return HttpsChecker(); }),
      engine_(running_, proxy_, settings_, statistics_, userInterface_,
              [this](std::chrono::milliseconds duration) { WaitUnlessStopped(duration); }),
      control_(running_, settings_),
      metrics_(running_, [this] { return MetricsPageText(statistics_, MetricsNow()); }),
      portal_(settings_, proxy_.Excluder(), userInterface_) {
    // After each apply, the metrics server follows that record's metricsListen setting.
    settings_.SetAfterApply([this](const Preferences& applied) { metrics_.Follow(applied.metricsListen); });
}

MetricsGauges CHbtCore::MetricsNow() const {
    const std::shared_ptr<const Preferences> preferences = settings_.Snapshot();
    return {preferences->enabled, preferences->allowInsecureIfNoHttps, engine_.EngineUp()};
}

CHbtCore::~CHbtCore() = default;

// A checker set on the core is used when present; otherwise the shared instance.
CHttpsChecker& CHbtCore::HttpsChecker() const { return httpsChecker_ ? *httpsChecker_ : CHttpsChecker::Instance(); }

void CHbtCore::Stop() {
    running_.exchange(false);
    {
        std::lock_guard lock(stopLock_);  // a waiter between its check and its wait still hears it
    }
    stopSignal_.notify_all();
    HttpsChecker().StopChecks();
    updateChecker_.Stop();
    settings_.StopExclusionTimer();
    portal_.Stop();
    proxy_.CloseListeners();
    metrics_.Stop();
    // Closing the engine's device ends the event loop's waiting request, so the join at the end of
    // Stop can return.
    engine_.StopEngine();
    proxy_.WaitUntilAllResolved();
    HttpsChecker().WaitForRunningChecks();
    if (mainThread_.joinable()) mainThread_.join();
    // Stopped after the main thread is joined, since that thread starts it.
    policyWatch_.Stop();  // started by the main thread
    engine_.JoinEventLoop();
}

void CHbtCore::WaitUnlessStopped(std::chrono::milliseconds duration) {
    std::unique_lock lock(stopLock_);
    // Returns at once when the program is already stopping, and early when Stop's notify arrives.
    stopSignal_.wait_for(lock, duration, [this] { return !running_.load(); });
}

}  // namespace hbt

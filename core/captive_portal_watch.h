#pragma once
// CaptivePortalWatch: finds a captive portal (a hotel's or a train's login
// page) by itself. When the network changes, it asks the check address
// (portalCheckUrl) once; an answer that redirects, as portals answer, lets
// plain HTTP through to the host the redirect leads to for up to 10 minutes,
// said once in the log and the tray. It asks again every 30 s meanwhile, and
// an answer as expected ends the window. Without a portal nothing changes.
#include <cstdint>
#include <string>
#include <thread>

#include "core/core_user_interface.h"
#include "platform/network_change.h"

namespace hbt {

class CIpExcluder;
class PreferencesKeeper;

inline constexpr int64_t kPortalWindowSeconds = 600;

class CaptivePortalWatch {
public:
    CaptivePortalWatch(PreferencesKeeper& settings, CIpExcluder& excluder, CoreUserInterface* const& userInterface);
    ~CaptivePortalWatch() { Stop(); }
    CaptivePortalWatch(const CaptivePortalWatch&) = delete;
    CaptivePortalWatch& operator=(const CaptivePortalWatch&) = delete;

    // Watches on a thread of its own; without word from the kernel, not at all (logged).
    void Start();
    // Prompt: a check under way is cut short.
    void Stop();

private:
    void Run();
    // Asks the check address and opens or closes the window by its answer.
    void Check();
    void OpenWindow(const std::string& host);
    void CloseWindow(const char* why);

    PreferencesKeeper& settings_;
    CIpExcluder& excluder_;
    CoreUserInterface* const& userInterface_;
    NetworkChangeWatch changes_;
    int stopFd_ = -1;
    std::thread thread_;
};

}  // namespace hbt

/*
 * Runs a background thread that waits on kernel network-change events and on a stop eventfd, asks
 * the configured check URL, and opens or closes a portal pass stored through PreferencesKeeper.
 * Start must open the change watch and the eventfd before the thread exists. Stop signals the
 * eventfd, joins the thread and closes the descriptor, and the destructor calls Stop. Between
 * rounds the loop keeps no state of its own: it reads the pass's end time from a fresh preferences
 * snapshot each time, and zero there means no window is open.
 */
#include "core/captive_portal_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "core/preferences_keeper.h"
#include "http/ip_excluder.h"
#include "log/log.h"
#include "platform/http_probe.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

// While a window is open, the loop wakes at least this often to ask again.
constexpr int64_t kRecheckSeconds = 30;
constexpr std::chrono::milliseconds kCheckLimit{5000};

// "login.example" of "http://login.example:8080/portal?x"; empty when it names none.
std::string HostOfLocation(const std::string& location) {
    HttpUrl parts;
    return SplitHttpUrl(location, parts) ? parts.host : std::string();
}

}  // namespace

CaptivePortalWatch::CaptivePortalWatch(PreferencesKeeper& settings, CIpExcluder& excluder,
                                       CoreUserInterface* const& userInterface)
    : settings_(settings), excluder_(excluder), userInterface_(userInterface) {}

void CaptivePortalWatch::Start() {
    if (!changes_.Open()) {
        CLog(kLogError) << "Could not watch the network for changes: captive portals are not looked for";
        return;
    }
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stopFd_ < 0) return;
    thread_ = std::thread([this] { Run(); });
}

void CaptivePortalWatch::Stop() {
    if (stopFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stopFd_, &one, sizeof(one));
    if (thread_.joinable()) thread_.join();
    ::close(stopFd_);
    stopFd_ = -1;
}

void CaptivePortalWatch::Run() {
    for (;;) {
        const int64_t end = settings_.Snapshot()->portalPassEnd;
        const int64_t left = end - settings_.Now();
        if (end != 0 && left <= 0) CloseWindow("its 10 minutes are over");
        // For example, 75 s left gives min(75, 30) * 1000 = 30000 ms and 12 s left gives 12000 ms;
        // with no window (end 0) the timeout is -1, so only a network change or Stop wakes the
        // loop.
        const int timeout = end == 0 ? -1 : static_cast<int>(std::min(left, kRecheckSeconds) * 1000);
        pollfd fds[2] = {{changes_.Descriptor(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        // An expired window was just closed, so poll returns at once, and its zero result below
        // triggers one more check because end still holds the old value.
        const int ready = ::poll(fds, 2, end != 0 && left <= 0 ? 0 : timeout);
        // A Stop write ends the loop before any further check starts.
        if (fds[1].revents != 0) return;
        const bool changed = ready > 0 && fds[0].revents != 0 && changes_.Drain();
        if (changed || (ready == 0 && end != 0)) Check();
    }
}

void CaptivePortalWatch::Check() {
    const std::string url = WideToUtf8(settings_.Snapshot()->portalCheckUrl);
    HttpUrl parts;
    if (url.empty() || !SplitHttpUrl(url, parts)) return;
    const std::optional<SocketAddressSlot> address = ResolveFirst(parts.host, parts.port);
    if (!address) return;  // no network yet, or no name service: nothing to say
    // Our own question must not come back to our proxy.
    excluder_.AddAddress(*address);
    // Passing stopFd_ lets Stop's write cut a probe short; otherwise kCheckLimit bounds it.
    const HttpProbeAnswer answer = ProbeHttp(*address, parts.host, parts.path, stopFd_, kCheckLimit);
    excluder_.RemoveAddress(*address);
    if (!answer.answered) return;
    // Only a 3xx whose Location names a host counts as a portal. A 2xx ends the window, and any
    // other status or an unreadable Location leaves things as they are.
    const std::string portal = answer.status >= 300 && answer.status < 400 ? HostOfLocation(answer.location) : "";
    if (!portal.empty()) return OpenWindow(portal);
    if (answer.status >= 200 && answer.status < 300) CloseWindow("the network check answers as expected again");
}

void CaptivePortalWatch::OpenWindow(const std::string& host) {
    const auto current = settings_.Snapshot();
    const bool open = current->portalPassEnd != 0;
    if (open && current->portalHosts == std::vector<std::string>{host}) return;  // said once
    // A window that is not open, or one open for a different host, is replaced by a fresh
    // 600-second window counted from now.
    settings_.SetPortalPass({host}, settings_.Now() + kPortalWindowSeconds);
    CLog(kLogAlways) << "Captive portal found: plain HTTP to " << host
                     << " passes for up to 10 minutes, until the network check answers as expected";
    // userInterface_ refers to the owner's pointer, so a user interface set or cleared after
    // construction is seen here.
    if (userInterface_) {
        userInterface_->ShowNotice(L"Harbinet: captive portal",
                                   L"The network asks for a login at " + Utf8ToWide(host) +
                                       L". Plain HTTP to it passes for up to 10 minutes.");
    }
}

void CaptivePortalWatch::CloseWindow(const char* why) {
    // Closing when no window is open does nothing and logs nothing.
    if (settings_.Snapshot()->portalPassEnd == 0) return;
    settings_.SetPortalPass({}, 0);
    CLog(kLogAlways) << "Captive portal window closed: " << why;
}

}  // namespace hbt

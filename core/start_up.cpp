// The core's start-up sequence and its fatal-error report.
#include <ctime>
#include <system_error>

#include "core/hbt_core.h"
#include "product/identity.h"
#include "log/log.h"
#include "platform/safe_socket.h"
#include "platform/settings_store.h"
#include "rules/preferences_storage.h"
#include "text/text_conversion.h"
#include "product/version.h"

namespace hbt {

// Sizes the proxy to the descriptor limit before any thread runs; if the main thread cannot be
// created, only a log line says so and nothing else starts.
void CHbtCore::Start() {
    proxy_.SizeToDescriptors();
    try {
        mainThread_ = std::thread([this] { RunMainThread(); });
    } catch (const std::system_error&) {
        CLog(kLogError) << "Could not create main thread";
    }
}

void CHbtCore::RunMainThread() {
    engine_.BeginStartUp();
    Preferences local;
    // Applies the stored preferences without saving them; `local` keeps the record read, which the
    // update check below uses.
    settings_.LoadAtStart(local);
    WatchPolicy();
    WriteBanner();
    DecideUpdateCheck(local);

    // An engine that cannot be opened is no fatal error: the interface is told on its own thread,
    // and nothing after this starts.
    if (!engine_.Open()) {
        const std::wstring problem = Utf8ToWide(engine_.OpenProblem().Text());
        if (userInterface_) userInterface_->RunOnUiThread([this, problem] { userInterface_->EngineUnavailable(problem); });
        return;
    }
    std::wstring fatalMessage;
    // The listeners open before the engine is configured, since OpenListeners sets the loopback
    // addresses and ports the engine redirects to.
    if (!proxy_.OpenListeners(fatalMessage)) return ReportFatalError(fatalMessage);
    if (!engine_.ConfigureAndStart(fatalMessage)) return ReportFatalError(fatalMessage);
    engine_.StartEventLoop();
    if (!control_.Open(fatalMessage)) return ReportFatalError(fatalMessage);
    // The port is handed to the proxy before the control endpoint starts, so that block pages link
    // to it from the first connection.
    proxy_.SetControlPort(control_.Port());
    control_.Start();
    settings_.StartExclusionTimer();
    portal_.Start();

    engine_.SwitchOnAfterStartUp();

    std::thread ipv6AcceptThread;
    // IPv6 accepts on a thread of its own, and only when that listener opened; IPv4 accepts on
    // this thread, which stays in AcceptConnections until that accepting has ended.
    if (auto ipv6 = proxy_.Ipv6Listener()) ipv6AcceptThread = std::thread([this, ipv6] { proxy_.AcceptConnections(ipv6); });
    proxy_.AcceptConnections(proxy_.Ipv4Listener());
    if (ipv6AcceptThread.joinable()) ipv6AcceptThread.join();
    // Control stops only after both accept loops have ended and the IPv6 thread has been joined.
    control_.Stop();
}

// An administrator's change of the policy files is taken up within a second
// or so; the take-up runs on the watch's thread, as the engine's return does
// on the event loop's.
void CHbtCore::WatchPolicy() {
    const std::string folder = settings_.PolicyFolderInUse();
    if (!policyWatch_.Start({folder, folder + "/policy.d"}, [this] { settings_.TakeUpPolicy(); })) {
        CLog(kLogError) << "Cannot watch " << folder << " for changes of the managed policy; they apply at the next "
                        << "start or systemctl reload";
    }
}

void CHbtCore::WriteBanner() {
    CLog(kLogAlways) << "";
    CLog(kLogAlways) << "\t\tWelcome to Harbinet " << VersionBannerText();  // "v" + version + " " + stage
    CLog(kLogAlways) << "\t\tInfo and updates: " << LogUrl{"https", kVendorWebSiteHost, "", "", 0};
    CLog(kLogAlways) << "";
}

void CHbtCore::DecideUpdateCheck(const Preferences& local) {
    const auto lastCheck =
        static_cast<uint32_t>(settings_.Store().GetInt(kSectionSettings, "lastUpdateCheck", 0));
    // StartUpCheck gives nothing when no check is due, otherwise whether it runs silently; a
    // missing lastUpdateCheck reads as 0.
    if (const auto silent = StartUpCheck(local.updatesCheck, lastCheck, std::time(nullptr))) StartUpdateCheck(*silent);
}

bool CHbtCore::StartUpdateCheck(bool silent) {
    return updateChecker_.Start(silent, settings_.Store(), [this](const UpdateVerdict& verdict) {
        if (userInterface_) userInterface_->ReportUpdateVerdict(verdict);
    });
}

// Every line is logged and also gathered, one per line, into the text the interface shows on its
// own thread.
void CHbtCore::ReportFatalError(const std::wstring& message) {
    // A step that failed because Stop closed the device under it is no
    // start-up error: the program is ending as it was asked to.
    if (!running_) return;
    const std::wstring lines[] = {
        L"Fatal Error:",
        L"",
        message,
        L"",
        L"Harbinet cannot start. The log has the lines that led to this.",
        L"If the problem persists - please contact " + std::wstring(kSupportAddress, kSupportAddress +
                                                                    sizeof(kSupportAddress) - 1) + L".",
    };
    std::wstring text;
    for (const std::wstring& line : lines) {
        CLog(kLogError) << line;
        text += line + L"\n";
    }
    if (userInterface_) userInterface_->RunOnUiThread([this, text] { userInterface_->ShowFatalError(text); });
}

}  // namespace hbt

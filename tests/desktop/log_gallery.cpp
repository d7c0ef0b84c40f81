/*
 * Builds the gallery's log-window scenes on one core: verbose screen logging, normal file logging,
 * a temp log folder and one host under a timed exclusion, with statistics filled from fixed
 * figures. BoxesOnly becomes the core's user interface, so the prompts show real message boxes
 * with no owner window. ShowLogScene then picks the scene by name: the log window (lines from
 * WriteLines, drained into it), the statistics box, the host prompt, the timed host prompt, or the
 * application prompt. Any other name gives nullopt, so the caller can try its other scenes; the
 * prompt scenes return 0 when the prompt returns true and 1 otherwise.
 */
#include "tests/desktop/log_gallery.h"

#include <QApplication>
#include <QDir>

#include "core/exclusion_prompts.h"
#include "core/hbt_core.h"
#include "product/identity.h"
#include "log/log.h"
#include "log/log_queue.h"
#include "tests/desktop/fake_shell.h"
#include "desktop/core_message_boxes.h"
#include "desktop/log_window.h"
#include "desktop/statistics_displays.h"
#include "headless/statistics_text.h"
#include "product/version.h"

namespace hbt {

namespace {

// The boxes as the desktop program shows them; nothing else is asked for here.
class BoxesOnly : public CoreUserInterface {
public:
    void RefreshTrayAndDialog() override {}
    // The gallery has only the UI thread, so the action runs at once on the calling thread.
    void RunOnUiThread(const std::function<void()>& action) override { action(); }
    void EngineUnavailable(const std::wstring&) override {}
    void ShowFatalError(const std::wstring&) override {}
    void ReportUpdateVerdict(const UpdateVerdict&) override {}
    void ShowNotice(const std::wstring&, const std::wstring&) override {}
    bool AskYesNo(const std::wstring& caption, const std::wstring& text) override {
        return AskYesNoBox(nullptr, caption, text);
    }
    std::size_t AskChoice(const std::wstring& caption, const std::wstring& text,
                          const std::vector<std::wstring>& answers) override {
        // Returns the box's answer as an index into answers.
        return AskChoiceBox(nullptr, caption, text, answers);
    }
    void ShowError(const std::wstring& caption, const std::wstring& text) override {
        ShowErrorBox(nullptr, caption, text);
    }
};

// Each host link uses the "hbturl" scheme, which the log window turns into a host prompt; prefix
// and suffix are passed through unchanged.
LogUrl HostLink(const char* host, const char* prefix = "", const char* suffix = "") {
    return LogUrl{"hbturl", host, prefix, suffix, 0};
}

// The lines as the program writes them.
void WriteLines() {
    // A receiver that does nothing is registered before any line is written; ShowWindow drains the
    // queue itself afterwards.
    LogQueue::Instance().RegisterReceiver([] {});
    const char* firefox = "/usr/lib/firefox/firefox-bin";
    const char* thunderbird = "/usr/lib/thunderbird/thunderbird";
    CLog(kLogAlways) << "";
    CLog(kLogAlways) << "\t\tWelcome to Harbinet " << VersionBannerText();
    CLog(kLogAlways) << "\t\tInfo and updates: " << LogUrl{"https", kVendorWebSiteHost, "", "", 0};
    CLog(kLogAlways) << "";
    CLog(kLogNormal) << "Network Engine started.";
    CLog(kLogAlways) << "Harbinet switched ON";
    // A line given a process number and an executable path gets an application link that shows
    // only the file name, here firefox-bin.
    CLog(kLogVerbose, 4711, firefox) << HostLink("www.example.org") << " - checking HTTPS availability.";
    CLog(kLogVerbose, 4711, firefox) << HostLink("www.example.org") << " - HTTPS is available";
    CLog(kLogNormal, 4711, firefox) << "93.184.216.34:80 Enforce HTTPS for " << HostLink("www.example.org");
    CLog(kLogNormal, 5120, "/usr/bin/curl") << "198.51.100.7:80 Request user action for "
                                            << HostLink("plain.example.net");
    CLog(kLogNormal, 3301, thunderbird) << "203.0.113.25:443" << HostLink("mail.example.com", " (", ")")
                                        << " (block: TLS 1.0 is not allowed)";
    CLog(kLogError, 5120, "/usr/bin/curl")
        << "198.51.100.7:80 Connection limit hit. The problem is likely caused by an infinite loop connection";
    CLog(kLogAlways) << "Harbinet switched OFF";
}

void FillStatistics(HbtStatistics& s) {
    s.connectRequests = 1284;
    s.connectionsToProxy = 211;
    s.flowsInspected = 903;
    s.tlsFlowsBlocked = 4;
    s.http.httpUserActionRequests = 9;
    s.http.httpRedirects = 163;
    s.http.httpLoopReports = 1;
}

// The lines are written and then drained straight into the window, and the status figures come
// from the counters that FillStatistics set; the window runs until it is closed.
int ShowWindow(CHbtCore& core) {
    test::FakeShell shell;
    CLogWindow window(core, shell);
    WriteLines();
    // Drains the queue into this window only.
    DrainLogQueue({&window});
    const StatisticsFigures figures = ComputeStatisticsFigures(core.Statistics());
    window.SetStatistics(figures.total, figures.secured);
    window.resize(900, 420);
    window.show();
    return QApplication::exec();
}

}  // namespace

std::optional<int> ShowLogScene(const std::string& what) {
    CHbtCore core;
    Preferences levels;
    levels.logLevel = kLogVerbose;
    levels.logFileLevel = kLogNormal;
    levels.logPath = QDir::tempPath().toStdWString() + L"/harbinet-gallery-log";
    // The host of the timed prompt, bypassed for 42 more minutes.
    levels.timedExclusions = {{"timed.example.org", core.Settings().Now() + 42 * 60, false}};
    core.Settings().Apply(levels, PreferencesKeeper::kApplyOnly);
    FillStatistics(core.Statistics());
    BoxesOnly boxes;
    // boxes is a local, so it is only used by the scenes below, all of which end before
    // ShowLogScene returns.
    core.SetUserInterface(&boxes);
    if (what == "log-window") return ShowWindow(core);
    if (what == "statistics") {
        ShowStatisticsBox(core.Statistics(), nullptr);
        return 0;
    }
    if (what == "host-prompt") return PromptHostExclusion(core.Settings(), *core.UserInterface(), "www.example.org") ? 0 : 1;
    if (what == "timed-host-prompt") {
        // This host is the one under the timed exclusion, so its prompt differs from the plain
        // host prompt above.
        return PromptHostExclusion(core.Settings(), *core.UserInterface(), "timed.example.org") ? 0 : 1;
    }
    if (what == "app-prompt") return PromptApplicationExclusion(core.Settings(), *core.UserInterface(), "firefox-bin") ? 0 : 1;
    return std::nullopt;
}

}  // namespace hbt

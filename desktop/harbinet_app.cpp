/*
 * Runs the desktop program from start to exit: it makes sure it is the only copy, creates the
 * dispatcher, the windows, the log drain and the tray, starts the core, and then runs the Qt event
 * loop. The core reaches the GUI through the CoreUserInterface methods, which move work onto the
 * GUI thread with the dispatcher's Send (waiting) or Post (queued). Tray commands and log-level
 * changes edit a copy of the current preferences and apply it with saving. Exit tears everything
 * down in a fixed order, so that queued actions and late log lines never reach a destroyed window.
 */
#include "desktop/harbinet_app.h"

#include <QMessageBox>

#include <algorithm>
#include <chrono>
#include <thread>

#include "log/log.h"
#include "platform/file_settings_store.h"
#include "text/text_conversion.h"
#include "desktop_model/balloon_offer.h"
#include "desktop/dispatcher.h"
#include "desktop/display_state_watch.h"
#include "desktop/core_message_boxes.h"
#include "desktop/desktop_signals.h"
#include "desktop/log_drain.h"
#include "desktop/log_window.h"
#include "desktop/preferences_dialog.h"
#include "headless/settings_take_up_service.h"
#include "desktop/statistics_displays.h"
#include "desktop/tray_icon.h"
#include "desktop_model/tray_menu.h"
#include "desktop/update_verdict_box.h"

namespace hbt {

namespace {

// WaitForPreferences checks up to 50 times, 100 ms apart, so start-up waits at most about 5
// seconds for the preferences.
constexpr int kPreferenceChecks = 50;
constexpr auto kPreferenceCheckInterval = std::chrono::milliseconds(100);

void ShowMessage(const QString& text, QMessageBox::Icon icon = QMessageBox::NoIcon) {
    QMessageBox box(icon, QStringLiteral("Harbinet"), text);
    box.exec();
}

// A modal box that is already open is raised in place of the window, so it is not left hidden
// behind the window it belongs to.
void BringToFront(QWidget& window) {
    if (window.isMinimized()) window.showNormal();
    window.show();
    QWidget* popup = QApplication::activeModalWidget();
    QWidget& front = popup != nullptr ? *popup : window;
    front.raise();
    front.activateWindow();
}

// Joins the words with a blank after each and lowercases the result, so {"Harbinet",
// "ShowPrefWnd"} becomes "harbinet showprefwnd ". Run then searches it for substrings, so the case
// of a word does not matter.
std::string Lowered(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& word : words) line += word + " ";
    std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
    return line;
}

}  // namespace

CHarbinetApp::CHarbinetApp(std::string programPath)
    : settings_(std::make_shared<FileSettingsStore>(DefaultSettingsPath())),
      autorun_(AutorunRecord::DefaultFolder(), std::move(programPath)) {}

CHarbinetApp::~CHarbinetApp() = default;

// Returns false when this start must end: either a running copy was asked to show itself
// (silently), or it refused, or another process holds the machine lock.
bool CHarbinetApp::TakeSingleInstance() {
    switch (AskRunningInstanceToShow(DispatcherServerPath())) {
        case RunningInstance::Shown: return false;
        case RunningInstance::Refused:
            ShowMessage(QStringLiteral("Another copy of Harbinet is already running."));
            return false;
        case RunningInstance::None: break;
    }
    if (!machineLock_.Acquire(MachineLock::DefaultPath())) {
        ShowMessage(QStringLiteral("Another instance of Harbinet is already running."));
        return false;
    }
    return true;
}

int CHarbinetApp::Run(const std::vector<std::string>& words) {
    // A second start ends here with status 0, after handing the request to the running copy.
    if (!TakeSingleInstance()) return 0;
    // The windows only hide when closed, so closing the last one must not end the event loop; only
    // an explicit quit does.
    QApplication::setQuitOnLastWindowClosed(false);
    // The dispatcher must exist before the windows, because CreateWindows builds the log drain on
    // it.
    dispatcher_ = std::make_unique<Dispatcher>();
    instanceServer_ = std::make_unique<InstanceServer>([this] {
        ShowMainDialog();
        return true;
    });
    if (!instanceServer_->Listen(DispatcherServerPath())) {
        ShowMessage(QStringLiteral("Could not open the socket through which a second start reaches this one, ") +
                        DispatcherServerPath() + QStringLiteral(": ") + instanceServer_->ErrorText(),
                    QMessageBox::Critical);
        return 1;
    }
    // The tray and the windows are created before the core gets its user interface and starts, so
    // any call back from the core finds them.
    CreateWindows();
    if (!tray_->Add(core_.Settings().Snapshot()->enabled)) {
        // Without a tray the program still runs; the log says why nothing shows.
        CLog(kLogError) << "Cannot show the tray icon: the desktop has no notification area (a StatusNotifier or "
                           "XEmbed tray; GNOME needs the AppIndicator extension). Harbinet runs on without it: "
                           "harbinet showprefwnd shows its main dialog.";
    }
    QueryAutorun();
    core_.Settings().SetStore(settings_);
    core_.SetUserInterface(this);
    OpenSettingsTakeUp(settingsTakeUp_, core_, *this, settings_->Path());
    // The first action quits the event loop; the second reloads the stored settings into the core.
    signals_ = std::make_unique<DesktopSignals>([] { QApplication::quit(); },
                                                [this] { core_.Settings().TakeUpStored(); });
    core_.Start();
    // Blocks the GUI thread until the preferences are loaded or the wait runs out, so a dialog
    // opened by the command line below shows the loaded values.
    WaitForPreferences();
    const std::string line = Lowered(words);
    if (line.find("showprefwnd") != std::string::npos) ShowMainDialog();
    if (line.find("showlogwnd") != std::string::npos) ShowLogWindow();
    displayState_ = std::make_unique<DisplayStateWatch>(core_);

    QApplication::exec();
    Exit();
    return 0;
}

void CHarbinetApp::CreateWindows() {
    dialog_ = std::make_unique<CPreferencesDlg>(core_, *this);
    logWindow_ = std::make_unique<CLogWindow>(core_, *this);
    // The drain holds raw pointers to the log window and the file sink; it is destroyed before the
    // log window in Exit for that reason.
    logDrain_ = std::make_unique<LogDrain>(*dispatcher_, std::vector<LogSink*>{logWindow_.get(), &fileSink_},
                                           [this] { RefreshStatisticsLinks(core_.Statistics(), *dialog_, *logWindow_); });
    tray_ = std::make_unique<TrayIcon>([this] { return *core_.Settings().Snapshot(); });
    tray_->SetPolicy([this] { return core_.Settings().Policy(); });
    // The tray is the context of both connections, so they go away with it.
    QObject::connect(tray_.get(), &TrayIcon::command, tray_.get(), [this](int id) { OnTrayCommand(id); });
    QObject::connect(tray_.get(), &TrayIcon::leftClicked, tray_.get(), [this] { ShowMainDialog(); });
}

void CHarbinetApp::QueryAutorun() {
    bool rewriteFailed = false;
    // Fills rewriteFailed when the autostart entry could not be rewritten; the returned state is
    // kept even then.
    autorunEnabled_ = autorun_.TakeUpAtStart(rewriteFailed);
    if (rewriteFailed) ShowAutorunFailure();
}

void CHarbinetApp::ShowAutorunFailure() {
    ShowMessage(QStringLiteral("Cannot update the Harbinet autostart entry ") +
                QString::fromStdString(autorun_.EntryPath()) + QStringLiteral(".\nError: ") +
                QString::fromStdWString(autorun_.LastError()));
}

void CHarbinetApp::WaitForPreferences() {
    for (int i = 0; i < kPreferenceChecks && !core_.Settings().Loaded(); ++i) {
        std::this_thread::sleep_for(kPreferenceCheckInterval);
    }
}

void CHarbinetApp::ShowMainDialog() {
    dialog_->LoadFromCore();
    BringToFront(*dialog_);
}

void CHarbinetApp::ShowLogWindow() { BringToFront(*logWindow_); }

void CHarbinetApp::OnTrayCommand(int command) {
    if (command == kTrayShowLog) return ShowLogWindow();
    if (command == kTraySettings) {
        ShowMainDialog();
        return;
    }
    if (command == kTrayExit) return QApplication::quit();
    // Every other command is a mode command: it changes a copy of the current preferences; when
    // ApplyModeCommand turns it down, nothing is applied or saved.
    Preferences changed = *core_.Settings().Snapshot();
    if (!ApplyModeCommand(command, changed)) return;
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    RefreshTrayAndDialog();
}

void CHarbinetApp::RefreshTrayAndDialog() {
    // Queued rather than run here, because the core may call this from its own threads.
    dispatcher_->Post([this] { RefreshOnUiThread(); });
}

void CHarbinetApp::RefreshOnUiThread() {
    // An action posted before Exit reset the tray finds it null and does nothing.
    if (!tray_) return;
    const bool wasShown = tray_->Shown();
    tray_->Remove();
    // The icon is added back only if it was shown, so a desktop without a tray is not tried again;
    // the new icon takes the current enabled state.
    if (wasShown) tray_->Add(core_.Settings().Snapshot()->enabled);
    dialog_->RefreshFromCore();
}

bool CHarbinetApp::SetAutorun(bool on) {
    // The requested state is taken first and rolled back if writing the entry fails; the return
    // value is the state actually in force.
    const bool before = autorunEnabled_;
    autorunEnabled_ = on;
    if (!autorun_.Set(on)) {
        ShowAutorunFailure();
        autorunEnabled_ = before;
    }
    return autorunEnabled_;
}

void CHarbinetApp::ShowMinimizedBalloon() {
    if (!OfferStillRunningBalloon(core_, dialog_->isVisible() && logWindow_->isVisible())) return;
    if (tray_->Shown()) {
        tray_->ShowBalloon(QString::fromStdWString(kBalloonTitle), QString::fromStdWString(kBalloonText));
    }
}

void CHarbinetApp::RunOnUiThread(const std::function<void()>& action) { dispatcher_->Send(action); }

// The program stays in the tray with its log; the tip keeps saying why it protects nothing.
void CHarbinetApp::EngineUnavailable(const std::wstring& problem) {
    tray_->SetProblem(QString::fromStdWString(problem));
    ShowFatalError(problem);
}

void CHarbinetApp::ShowFatalError(const std::wstring& text) {
    // The log window is shown first, so the box, kept on top, appears over it with the log's
    // explanation behind it.
    ShowLogWindow();
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Harbinet"), QString::fromStdWString(text));
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.exec();
}

void CHarbinetApp::ReportUpdateVerdict(const UpdateVerdict& verdict) {
    dispatcher_->Send([this, &verdict] {
        // The verdict is captured by reference, so this relies on Send running the action before
        // this method returns.
        if (exiting_) return;  // the exit runs what is still queued, possibly on this thread
        ShowLogWindow();
        ShowUpdateVerdict(verdict, core_, *settings_, logWindow_.get());
    });
}

bool CHarbinetApp::AskYesNo(const std::wstring& caption, const std::wstring& text) {
    // Only the log window's links ask.
    return AskYesNoBox(logWindow_.get(), caption, text);
}

std::size_t CHarbinetApp::AskChoice(const std::wstring& caption, const std::wstring& text,
                                    const std::vector<std::wstring>& answers) {
    return AskChoiceBox(logWindow_.get(), caption, text, answers);
}

void CHarbinetApp::ShowNotice(const std::wstring& title, const std::wstring& text) {
    // Title and text are copied into the action because Post runs it later, after the caller's
    // strings may be gone.
    dispatcher_->Post([this, title, text] {
        if (tray_->Shown()) tray_->ShowBalloon(QString::fromStdWString(title), QString::fromStdWString(text));
    });
}

void CHarbinetApp::ShowError(const std::wstring& caption, const std::wstring& text) {
    ShowErrorBox(logWindow_.get(), caption, text);
}

void CHarbinetApp::ExitProgram() { QApplication::quit(); }

void CHarbinetApp::Exit() {
    // Set first, so an update verdict still queued when the dispatcher stops serving shows no box.
    exiting_ = true;
    tray_->Remove();
    // Threads of the core that ask for the GUI thread from now on run their actions themselves.
    dispatcher_->StopServing();
    settingsTakeUp_.Close();
    // The core is stopped before the final drain, so the lines it writes while stopping still
    // reach the sinks.
    core_.Stop();
    logDrain_->Drain();
    // Destroying the drain clears the log queue's receiver; this must happen before the log window
    // it writes to is destroyed.
    logDrain_.reset();
    displayState_.reset();
    dialog_.reset();
    logWindow_.reset();
    tray_.reset();
}

}  // namespace hbt

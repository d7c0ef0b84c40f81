// The log window on the offscreen platform: its lines and their links, the
// exclusion prompts its links open, its level lists, folder buttons, status
// links and close; and the refresh of the statistics links after each drain.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QDesktopServices>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolBar>

#include <filesystem>
#include <functional>

#include "core/hbt_core.h"
#include "log/log.h"
#include "log/log_queue.h"
#include "log/log_settings.h"
#include "platform/file_settings_store.h"
#include "rules/timed_exclusion_file.h"
#include "tests/desktop/fake_shell.h"
#include "desktop/about_dialog.h"
#include "desktop/core_message_boxes.h"
#include "desktop/dispatcher.h"
#include "desktop/log_drain.h"
#include "desktop_model/log_link_target.h"
#include "desktop/log_view.h"
#include "desktop/log_window.h"
#include "desktop/preferences_dialog.h"
#include "desktop/statistics_displays.h"

namespace hbt {
namespace {

namespace fs = std::filesystem;

// The core's boxes as the desktop program shows them, owned by the log window.
class BoxInterface : public CoreUserInterface {
public:
    // Counts the refreshes the core asks for; the prompt tests compare the count after each
    // answer.
    void RefreshTrayAndDialog() override { ++refreshes; }
    // Runs the action at once, so whatever the core does on the UI thread has happened before the
    // call returns.
    void RunOnUiThread(const std::function<void()>& action) override { action(); }
    void EngineUnavailable(const std::wstring&) override {}
    void ShowFatalError(const std::wstring&) override {}
    void ReportUpdateVerdict(const UpdateVerdict&) override {}
    void ShowNotice(const std::wstring&, const std::wstring&) override {}
    bool AskYesNo(const std::wstring& caption, const std::wstring& text) override {
        // Each box gets owner as its parent, which Open sets to the log window; the tests check
        // this through SeenBox::owner.
        return AskYesNoBox(owner, caption, text);
    }
    std::size_t AskChoice(const std::wstring& caption, const std::wstring& text,
                          const std::vector<std::wstring>& answers) override {
        return AskChoiceBox(owner, caption, text, answers);
    }
    void ShowError(const std::wstring& caption, const std::wstring& text) override {
        ShowErrorBox(owner, caption, text);
    }

    QWidget* owner = nullptr;
    int refreshes = 0;
};

// Addresses the window hands to the desktop, kept instead of opened.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // Registers this object for the four schemes, so QDesktopServices::openUrl calls Open with the
    // address instead of starting a program; the method name given must match the Q_INVOKABLE Open
    // below.
    OpenedUrls() {
        for (const char* scheme : {"http", "https", "ftp", "file"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "Open");
        }
    }
    // The handlers are removed again so that a later openUrl never reaches a destroyed object.
    ~OpenedUrls() override {
        for (const char* scheme : {"http", "https", "ftp", "file"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
    }
    Q_INVOKABLE void Open(const QUrl& url) { urls.push_back(url.toString()); }
    QStringList urls;
};

// Runs the answer on the next modal window as soon as it shows; the code
// under test waits in that window's own event loop meanwhile.
class ModalAnswerer {
public:
    // A zero-interval timer fires on each pass of whatever event loop is running, including the
    // modal window's own loop, and checks for an active modal widget; the first time it finds one
    // it stops and runs the answer once.
    ModalAnswerer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal) return;
            timer_.stop();
            // exchange clears answer_ before the call, so each answer runs at most once even if
            // the timer fires again.
            std::exchange(answer_, nullptr)(modal);
        });
    }
    // Has to be called before the action that opens the modal window, because that action does not
    // return until the window closes.
    void Next(std::function<void(QWidget*)> answer) {
        answer_ = std::move(answer);
        timer_.start(0);
    }

private:
    QTimer timer_;
    std::function<void(QWidget*)> answer_;
};

// What the last answered box showed; buttons and defaultText are filled only by AnswerBoxWith.
struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    QWidget* owner = nullptr;
    QStringList buttons;
    QString defaultText;
};

// The time is fixed at 1700000000, so the line's time prefix can be computed in the test; the
// record is marked for the screen.
LogRecord Record(int32_t level, std::wstring message, std::vector<LogLink> links = {}) {
    LogRecord record;
    record.time = 1700000000;
    record.level = level;
    record.message = std::move(message);
    record.toScreen = true;
    record.links = std::move(links);
    return record;
}

class LogWindowTest : public ::testing::Test {
protected:
    // The home folder is made anew for this process, and HOME points to it with XDG_DOCUMENTS_DIR
    // unset, so any default folder resolves inside it; lines left in the queue by earlier tests
    // are taken away.
    void SetUp() override {
        home_ = fs::temp_directory_path() / ("hbt-logwindow-" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
        setenv("HOME", home_.c_str(), 1);
        unsetenv("XDG_DOCUMENTS_DIR");
        store_ = std::make_shared<FileSettingsStore>((home_ / "Harbinet.conf").string());
        core_.Settings().SetStore(store_);
        core_.SetUserInterface(&ui_);
        LogQueue::Instance().TakeAll();
    }
    // The window goes before the receiver is cleared, and both log levels are set back to 2
    // because they are process-wide and some tests change them.
    void TearDown() override {
        window_.reset();
        LogQueue::Instance().ClearReceiver();
        LogQueue::Instance().TakeAll();
        SetScreenLogLevel(2);
        SetFileLogLevel(2);
        fs::remove_all(home_);
    }

    // The preferences are applied before the window is built, so it starts from them; ui_.owner is
    // set so that the core's boxes are parented to this window.
    void Open(Preferences start = {}) {
        core_.Settings().Apply(start, PreferencesKeeper::kApplyOnly);
        window_ = std::make_unique<CLogWindow>(core_, shell_);
        ui_.owner = window_.get();
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        view_ = window_->findChild<LogView*>();
        ASSERT_NE(view_, nullptr);
    }
    // Writes the records one by one and then ends the batch, as a drain does after its lines.
    void Show(const std::vector<LogRecord>& records) {
        for (const LogRecord& record : records) window_->Write(record);
        window_->EndBatch();
    }
    // Presses the left button on the middle of the first character after the start of `text` in the view.
    void PressOn(const QString& text) {
        // The find result is the matched text as a selection, and a null cursor means the text is
        // not in the view.
        QTextCursor found = view_->document()->find(text);
        ASSERT_FALSE(found.isNull()) << text.toStdString();
        QTextCursor inside(view_->document());
        // The cursor is placed one character into the match, so the point pressed lies inside the
        // link's text and not on its left edge.
        inside.setPosition(found.selectionStart() + 1);
        QTest::mousePress(view_->viewport(), Qt::LeftButton, {}, view_->cursorRect(inside).center());
        QTest::mouseRelease(view_->viewport(), Qt::LeftButton, {}, view_->cursorRect(inside).center());
    }
    // What a box shows.
    void Note(const QMessageBox& box) {
        // standardButton gives NoButton when the default is a custom button, as in the host
        // prompt; AnswerBoxWith records the default's text for that case.
        seen_ = {box.windowTitle(), box.text(), box.icon(), box.standardButton(box.defaultButton()),
                 box.parentWidget()};
    }
    // The next message box: what it showed, then the button pressed.
    void AnswerBox(QMessageBox::StandardButton press) {
        modal_.Next([this, press](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            // Any other modal window is closed, so the code under test returns instead of waiting,
            // and the test's expectations on seen_ then fail.
            if (!box) {
                modal->close();
                return;
            }
            Note(*box);
            box->button(press)->click();
        });
    }
    // Clicks the button that shows `text`, after noting what the box shows.
    void AnswerBoxWith(const QString& text) {
        modal_.Next([this, text](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box) {
                modal->close();
                return;
            }
            Note(*box);
            // The button texts are recorded in the box's order, mnemonics included, such as "&No".
            for (QAbstractButton* button : box->buttons()) seen_.buttons << button->text();
            seen_.defaultText = box->defaultButton() ? box->defaultButton()->text() : QString();
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == text) return button->click();
            }
            // No button has the wanted text, so the box is closed instead.
            modal->close();
        });
    }
    QComboBox* List(const char* name) { return window_->findChild<QComboBox*>(name); }
    QString StatusText() { return window_->findChild<QLabel*>("statusLink")->text(); }

    fs::path home_;
    std::shared_ptr<FileSettingsStore> store_;
    BoxInterface ui_;
    test::FakeShell shell_;
    CHbtCore core_;
    std::unique_ptr<CLogWindow> window_;
    LogView* view_ = nullptr;
    ModalAnswerer modal_;
    SeenBox seen_;
};

TEST_F(LogWindowTest, LinesCarryTheirTimePrefixAndLinksAndErrorLinesAreRedWithoutLinks) {
    Open();
    LogRecord redirect = Record(kLogNormal, L"192.0.2.1:80 Enforce HTTPS for www.example.org",
                                {{31, 15, "hbturl", "www.example.org"}});
    redirect.screenPrefix = L"tool.exe (42)";
    redirect.appLink = {0, 8, "hbtapp", "tool.exe"};
    LogRecord error = Record(kLogError, L"Could not reach www.example.org", {{16, 15, "hbturl", "www.example.org"}});
    Show({redirect, error, Record(kLogAlways, L"Harbinet switched ON")});

    QTextBlock line = view_->document()->firstBlock();
    EXPECT_TRUE(line.text().endsWith("] tool.exe (42) - 192.0.2.1:80 Enforce HTTPS for www.example.org"))
        << line.text().toStdString();
    // The first 16 characters are the time in brackets; the third line's mid(17) skips them and
    // the space after them.
    EXPECT_EQ(line.text().left(16), QDateTime::fromSecsSinceEpoch(1700000000).toString("[MM.dd HH:mm:ss]"));
    QStringList anchors;
    for (auto piece = line.begin(); !piece.atEnd(); ++piece) {
        if (piece.fragment().charFormat().isAnchor()) {
            anchors << piece.fragment().text() + " " + piece.fragment().charFormat().anchorHref();
        }
    }
    EXPECT_EQ(anchors, QStringList({"tool.exe hbtapp://tool.exe", "www.example.org hbturl://www.example.org"}));

    line = line.next();
    ASSERT_FALSE(line.begin().atEnd());
    // The error line has a link in its record, yet no fragment is an anchor and every fragment is
    // drawn in red.
    for (auto piece = line.begin(); !piece.atEnd(); ++piece) {
        EXPECT_FALSE(piece.fragment().charFormat().isAnchor());
        EXPECT_EQ(piece.fragment().charFormat().foreground().color(), QColor(255, 50, 50));
    }
    EXPECT_EQ(line.next().text().mid(17), "Harbinet switched ON");
    EXPECT_EQ(view_->document()->blockCount(), 3);
}

// The clock is fixed at kNow, so "For 1 hour" ends at kNow + 3600 and the prompt shows exactly 1 h
// 0 min left; the link text keeps its capitals, and the excluded host is stored with them.
TEST_F(LogWindowTest, AHostLinkOffersEveryTermWithNoAsDefaultAndEachAnswerExcludesTheHostForIt) {
    constexpr int64_t kNow = 1700000000;
    core_.Settings().SetClock([] { return kNow; });
    Preferences start;
    std::wstring message;
    ASSERT_TRUE(start.SetExcludedHosts(L"keep.org", message));
    Open(start);
    Show({Record(kLogNormal, L"192.0.2.1:80 Enforce HTTPS for Www.Example.org", {{31, 15, "hbturl", "Www.Example.org"}}),
          Record(kLogNormal, L"192.0.2.1:80 Enforce HTTPS for an.example", {{31, 10, "hbturl", "an.example"}})});

    AnswerBoxWith("&Permanently");
    PressOn("Www.Example.org");
    EXPECT_EQ(seen_.title, "Harbinet - Www.Example.org");
    EXPECT_EQ(seen_.text, "Host Www.Example.org is processed by Harbinet.\n\nAdd to the exclusion list?");
    EXPECT_EQ(seen_.icon, QMessageBox::Question);
    EXPECT_EQ(seen_.buttons,
              (QStringList{"&Permanently", "For 1 &hour", "For 1 &day", "&Until Harbinet exits", "&No"}));
    EXPECT_EQ(seen_.defaultText, "&No");
    EXPECT_EQ(seen_.owner, window_.get());
    // The new host is placed before the host that was already there, both in the snapshot and in
    // the settings file.
    EXPECT_EQ(core_.Settings().Snapshot()->excludeHostsText, L"Www.Example.org\nkeep.org");
    EXPECT_EQ(store_->GetString("Settings", "excludeHosts", L""), L"Www.Example.org\nkeep.org");
    EXPECT_EQ(ui_.refreshes, 1);

    AnswerBoxWith("For 1 &hour");
    PressOn("an.example");
    const TimedExclusions timed{{"an.example", kNow + 3600, false}};
    EXPECT_EQ(core_.Settings().Snapshot()->timedExclusions, timed);
    // The timed exclusion is also written to the file beside the settings file.
    EXPECT_EQ(ReadTimedExclusionFile(TimedExclusionsPathBeside(store_->Path())), timed);

    // Asked again, the host under its timed exclusion is offered its removal.
    AnswerBoxWith("&Yes");
    PressOn("an.example");
    EXPECT_EQ(seen_.text, "Host an.example is excluded by Harbinet (1 h 0 min left).\n\nRemove?");
    EXPECT_TRUE(core_.Settings().Snapshot()->timedExclusions.empty());
    EXPECT_TRUE(ReadTimedExclusionFile(TimedExclusionsPathBeside(store_->Path())).empty());
    // Three refreshes: one for each of the three answers that changed an exclusion.
    EXPECT_EQ(ui_.refreshes, 3);
}

TEST_F(LogWindowTest, AnApplicationLinkOfANormalLinePromptsWithTheFileNameOnly) {
    Preferences start;
    // Level 2 is the screen level for this test; the CLog line below is written at kLogNormal and
    // then drained into the window.
    start.logLevel = 2;
    Open(start);
    LogQueue::Instance().RegisterReceiver([] {});
    CLog(kLogNormal, 42, "/usr/lib/firefox/firefox-bin") << "192.0.2.1:80 Request user action for site.example";
    DrainLogQueue({window_.get()});

    AnswerBox(QMessageBox::No);
    PressOn("firefox-bin");
    EXPECT_EQ(seen_.title, "Harbinet - firefox-bin");
    EXPECT_EQ(seen_.text, "Application firefox-bin is processed by Harbinet.\n\nAdd to the exclusion list?");
    // Answering No leaves the application list empty and asks for no refresh.
    EXPECT_TRUE(core_.Settings().Snapshot()->excludeApplicationsText.empty());
    EXPECT_EQ(ui_.refreshes, 0);
}

TEST(LogLinkTarget, HostsAndApplicationsArePromptedAndAddressesOpened) {
    using Kind = LogLinkAction::Kind;
    const struct {
        const char* target;
        Kind kind;
        const char* value;
    } cases[] = {
        {"hbturl://www.example.org", Kind::kHostPrompt, "www.example.org"},
        {"hbtapp://My Tool.exe", Kind::kApplicationPrompt, "My Tool.exe"},
        {"hbtapp://docker 0123456789ab (198.51.100.2 via docker0)", Kind::kNothing, ""},
        {"https://corvant.example", Kind::kOpen, "https://corvant.example"},
        {"http://site.example/a:b", Kind::kOpen, "http://site.example/a:b"},
        {"ftp://files.example/x", Kind::kOpen, "ftp://files.example/x"},
        {"www.example.org:8080", Kind::kOpen, "https://www.example.org"},
        {"www.example.org", Kind::kOpen, "https://www.example.org"},
        {"ftp.example.org:21", Kind::kOpen, "ftp://ftp.example.org"},
        {"site.example:80", Kind::kNothing, ""},
    };
    for (const auto& c : cases) {
        const LogLinkAction action = LogLinkActionFor(c.target);
        EXPECT_EQ(action.kind, c.kind) << c.target;
        EXPECT_EQ(action.value, c.value) << c.target;
    }
    EXPECT_EQ(LogLinkHref({0, 4, "", "www.example.org:8080"}), "www.example.org:8080");
    EXPECT_EQ(LogLinkHref({0, 4, "https", "corvant.example"}), "https://corvant.example");
}

TEST_F(LogWindowTest, AWwwLinkWithAPortOpensHttpsWithoutThePort) {
    Open();
    OpenedUrls opened;
    Show({Record(kLogAlways, L"See www.example.org:8080 and corvant.example",
                 {{4, 20, "", "www.example.org:8080"}, {29, 15, "https", "corvant.example"}})});
    PressOn("www.example.org:8080");
    PressOn("corvant.example");
    EXPECT_EQ(opened.urls, QStringList({"https://www.example.org", "https://corvant.example"}));
}

// Level 0 matches no entry of the screen list, so nothing is selected. Each Down moves from -1 to
// 0, 1 and 2 and stores levels 1, 2 and 3, so the screen list's index is the level minus one. The
// file list starts with "None", so its index is the level itself: Up from 2 stores 1.
TEST_F(LogWindowTest, AStoredScreenLevelOfZeroShowsNoSelectionAndChoosingStoresOneToThree) {
    Preferences start;
    start.logLevel = 0;
    start.logFileLevel = 2;
    Open(start);
    QComboBox* screen = List("screenLevel");
    QComboBox* file = List("fileLevel");
    ASSERT_TRUE(screen && file);
    EXPECT_EQ(screen->currentIndex(), -1);
    EXPECT_EQ(file->currentIndex(), 2);
    EXPECT_EQ(file->itemText(0), "None");
    for (int stored : {1, 2, 3}) {
        QTest::keyClick(screen, Qt::Key_Down);
        EXPECT_EQ(store_->GetInt("Settings", "logLevel", -1), stored);
        EXPECT_EQ(ScreenLogLevel(), stored);
    }
    EXPECT_EQ(screen->itemText(screen->currentIndex()), "Verbose");
    QTest::keyClick(file, Qt::Key_Up);
    EXPECT_EQ(store_->GetInt("Settings", "logFileLevel", -1), 1);
    // The last screen choice also reaches the core's snapshot, not only the store and the
    // process-wide level.
    EXPECT_EQ(core_.Settings().Snapshot()->logLevel, 3);
}

TEST_F(LogWindowTest, ToolbarHasItsButtonsAndListsInOrderAndTheyDoWhatTheySay) {
    Open();
    QStringList items;
    // A toolbar widget that is not a button stands for a list and is named by its label;
    // separators appear as "|".
    for (QAction* action : window_->findChild<QToolBar*>()->actions()) {
        if (action->isSeparator()) {
            items << "|";
        } else if (QWidget* list = window_->findChild<QToolBar*>()->widgetForAction(action);
                   list && !qobject_cast<QAbstractButton*>(list)) {
            items << list->findChild<QLabel*>()->text();
        } else {
            items << action->text();
        }
    }
    EXPECT_EQ(items, QStringList({"Settings", "|", "Clear Display", "Screen Log", "|", "Set Log Folder",
                                  "Open Log Folder", "File Log"}));
    EXPECT_EQ(window_->windowTitle(), "Harbinet Log");

    Show({Record(kLogAlways, L"one"), Record(kLogAlways, L"two")});
    for (QAction* action : window_->findChildren<QAction*>()) {
        // Settings asks the shell for the main dialog, and Clear Display empties the view.
        if (action->text() == "Settings" || action->text() == "Clear Display") action->trigger();
    }
    EXPECT_EQ(shell_.mainDialogShown, 1);
    EXPECT_TRUE(view_->document()->isEmpty());

    bool aboutShown = false;
    modal_.Next([&](QWidget* modal) {
        aboutShown = qobject_cast<CAboutDlg*>(modal) != nullptr;
        modal->close();
    });
    for (QAction* action : window_->findChildren<QAction*>()) {
        // The About action is found among all of the window's actions by its text; its dialog is
        // modal and is closed by the answer set above.
        if (action->text() == "&About Harbinet...") action->trigger();
    }
    EXPECT_TRUE(aboutShown);
}

TEST_F(LogWindowTest, SetLogFolderAsksStartingAtTheCurrentFolderAndLogsTheChoiceAndCancelChangesNothing) {
    const fs::path chosen = home_ / "chosen";
    fs::create_directories(chosen);
    Preferences start;
    start.enabled = true;  // nothing to say about the switch when the folder is applied
    start.logLevel = 2;
    start.logPath = home_.wstring();
    Open(start);
    LogQueue::Instance().RegisterReceiver([] {});
    QAction* setFolder = nullptr;
    for (QAction* action : window_->findChildren<QAction*>()) {
        if (action->text() == "Set Log Folder") setFolder = action;
    }
    ASSERT_NE(setFolder, nullptr);

    QString title;
    QString startedAt;
    // The dialog is cancelled after its title and starting folder are noted; the log path stays
    // the same and nothing is logged.
    modal_.Next([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        title = modal->windowTitle();
        startedAt = dialog->directory().absolutePath();
        dialog->reject();
    });
    setFolder->trigger();
    EXPECT_EQ(title, "Select a directory for Harbinet logs:");
    EXPECT_EQ(startedAt, QString::fromStdString(home_.string()));
    EXPECT_EQ(core_.Settings().Snapshot()->logPath, home_.wstring());
    EXPECT_TRUE(LogQueue::Instance().TakeAll().empty());

    modal_.Next([&](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        dialog->setDirectory(QString::fromStdString(chosen.string()));
        // The folder is set in the dialog and then accepted, as if the user had chosen it.
        static_cast<QDialog*>(dialog)->accept();
    });
    setFolder->trigger();
    EXPECT_EQ(core_.Settings().Snapshot()->logPath, chosen.wstring());
    EXPECT_EQ(store_->GetString("Settings", "logPath", L""), chosen.wstring());
    const std::vector<LogRecord> lines = LogQueue::Instance().TakeAll();
    ASSERT_EQ(lines.size(), 1u);
    // The change is logged as exactly one normal-level line that names the new folder.
    EXPECT_EQ(lines[0].message, L"Log Directory is set to " + chosen.wstring());
    EXPECT_EQ(lines[0].level, kLogNormal);
}

TEST_F(LogWindowTest, OpenLogFolderOpensTheFolderAndNothingWithoutOne) {
    Open();
    OpenedUrls opened;
    auto openFolder = [&] {
        for (QAction* action : window_->findChildren<QAction*>()) {
            if (action->text() == "Open Log Folder") action->trigger();
        }
    };
    // With no log path set, nothing is handed to the desktop.
    openFolder();
    EXPECT_TRUE(opened.urls.isEmpty());
    Preferences withFolder = *core_.Settings().Snapshot();
    withFolder.logPath = home_.wstring();
    // The folder is applied directly to the core; the window reads it when the button is pressed,
    // and it opens as a file URL.
    core_.Settings().Apply(withFolder, PreferencesKeeper::kApplyOnly);
    openFolder();
    EXPECT_EQ(opened.urls, QStringList({QUrl::fromLocalFile(QString::fromStdString(home_.string())).toString()}));
}

// While the engine runs, closing only hides the window and offers the balloon. Once the engine has
// gone, closing ends the program with no balloon, and so does closing a window over a core that
// was stopped.
TEST_F(LogWindowTest, ClosingHidesAndOffersTheBalloonButEndsTheProgramWhileTheEngineIsHaltedOrStopped) {
    Open();
    window_->close();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(shell_.balloons, 1);
    EXPECT_EQ(shell_.exits, 0);

    core_.Engine().EngineGone();
    window_->show();
    window_->close();
    EXPECT_EQ(shell_.exits, 1);
    EXPECT_EQ(shell_.balloons, 1);

    CHbtCore stopped;
    stopped.Stop();
    CLogWindow other(stopped, shell_);
    other.show();
    other.close();
    EXPECT_EQ(shell_.exits, 2);
}

TEST_F(LogWindowTest, StatusBarShowsTheFiguresAndTheVersionAndItsLinksOpenTheBoxAndAbout) {
    Open();
    // The statistics link and the about link sit in one label with fixed runs of spaces between
    // them.
    EXPECT_TRUE(StatusText().contains("<a href=\"hbtstat://corvant.example\">Connections monitored: 0, secured: 0</a>"
                                      "                    <a href=\"hbtabout\">Harbinet v1.54 </a>          "))
        << StatusText().toStdString();
    auto* link = window_->findChild<QLabel*>("statusLink");
    QStringList labels;
    QList<QAbstractButton*> buttons;
    modal_.Next([&](QWidget* box) {
        seen_.title = box->windowTitle();
        seen_.owner = box->parentWidget();
        for (QLabel* label : box->findChildren<QLabel*>()) labels << label->text();
        buttons = box->findChild<QDialogButtonBox*>()->buttons();
        box->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    // The signal is emitted directly instead of clicking, since it is the link's target that picks
    // the action.
    emit link->linkActivated("hbtstat://corvant.example");
    EXPECT_EQ(seen_.title, "Harbinet Statistics");
    EXPECT_EQ(seen_.owner, window_.get());
    // Only the text: no icon.
    EXPECT_EQ(labels, QStringList({"Connections :\nTotal\t\t\t0\nProcessed  \t\t0\nSecured\t\t\t0\n     HTTP blocked\t\t0"
                                   "\n     Redirected to HTTPS\t0\n     Weak SSL blocked  \t0"}));
    // The statistics box has only its Ok button.
    EXPECT_EQ(buttons.size(), 1);

    bool aboutShown = false;
    modal_.Next([&](QWidget* modal) {
        aboutShown = qobject_cast<CAboutDlg*>(modal) != nullptr;
        modal->close();
    });
    // The about target opens the About dialog modally.
    emit link->linkActivated("hbtabout");
    EXPECT_TRUE(aboutShown);
}

// The view follows new lines while it is at the bottom, and it drops its oldest lines when a batch
// takes it past kMaxLines.
TEST_F(LogWindowTest, KeepsToTheBottomWhileItWasThereAndDropsTheOldestLinesPastItsLimit) {
    Open();
    QScrollBar* bar = view_->verticalScrollBar();
    auto lines = [](int from, int count) {
        std::vector<LogRecord> batch;
        for (int i = from; i < from + count; ++i) batch.push_back(Record(kLogNormal, L"line " + std::to_wstring(i)));
        return batch;
    };
    // After a full view the scroll bar must reach its bottom before the drop is checked.
    Show(lines(0, LogView::kMaxLines));
    EXPECT_EQ(view_->document()->blockCount(), LogView::kMaxLines);
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }));

    Show(lines(LogView::kMaxLines, 1));
    EXPECT_EQ(view_->document()->blockCount(), LogView::kMaxLines - LogView::kDroppedLines + 1);
    EXPECT_TRUE(view_->document()->firstBlock().text().endsWith("] line 1000"));
    EXPECT_TRUE(view_->document()->lastBlock().text().endsWith("] line 5000"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->value() == bar->maximum(); }));

    const int wide = view_->viewport()->width();
    window_->resize(window_->width() / 2, window_->height());
    // Halving the width rewraps the lines, and the view must still end at the bottom.
    ASSERT_TRUE(QTest::qWaitFor([&] { return view_->viewport()->width() < wide && bar->value() == bar->maximum(); }))
        << "at the bottom after a resize";

    // Moving to 10 leaves the bottom, so the next batch must not pull the view down again.
    bar->setValue(10);
    Show(lines(6000, 50));
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), 10) << "scrolled up, the view stays where the user put it";
}

class StatisticsLinksTest : public LogWindowTest {
protected:
    // The screen shows errors only, and the drain feeds the window and then renews the statistics
    // links in both the dialog and the window's status bar.
    void Start() {
        Preferences errorsOnly;
        errorsOnly.logLevel = 1;
        Open(errorsOnly);
        dialog_ = std::make_unique<CPreferencesDlg>(core_, shell_);
        drain_ = std::make_unique<LogDrain>(dispatcher_, std::vector<LogSink*>{window_.get()}, [this] {
            RefreshStatisticsLinks(core_.Statistics(), *dialog_, *window_);
        });
    }
    QString DialogLink() { return dialog_->findChild<QLabel*>("statisticsLink")->text(); }

    Dispatcher dispatcher_;
    std::unique_ptr<CPreferencesDlg> dialog_;
    std::unique_ptr<LogDrain> drain_;
};

TEST_F(StatisticsLinksTest, LinksAreRenewedWhenALineIsQueuedAndOnlyThen) {
    Start();
    HbtStatistics& counters = core_.Statistics();
    ++counters.connectRequests;
    ++counters.connectionsToProxy;
    ++counters.http.httpRedirects;
    // This line is below the screen level, so even after posted events are handled the links still
    // show the old figures.
    CLog(kLogNormal) << "not for an errors-only screen";
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(DialogLink().contains("Connections monitored: 0, secured: 0"));
    EXPECT_TRUE(StatusText().contains("Connections monitored: 0, secured: 0"));

    CLog(kLogAlways) << "Harbinet switched ON";
    // A line the screen shows is drained, and the links then show the counters raised above.
    ASSERT_TRUE(QTest::qWaitFor([&] { return StatusText().contains("Connections monitored: 1, secured: 1"); }));
    EXPECT_TRUE(DialogLink().contains("Connections monitored: 1, secured: 1"));
    EXPECT_TRUE(view_->document()->lastBlock().text().endsWith("] Harbinet switched ON"));
}

}  // namespace
}  // namespace hbt

// Sets the offscreen platform only when none is given, then creates the QApplication before any
// test runs.
int main(int argc, char** argv) {
    // No screen is needed: the windows draw into memory.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "log_window_test.moc"

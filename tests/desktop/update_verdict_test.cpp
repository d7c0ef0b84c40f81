// The update check's verdict on the interface thread, and the About dialog's
// check box that starts a check, on the offscreen platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <vector>

#include "core/hbt_core.h"
#include "platform/file_settings_store.h"
#include "tests/https_check/test_server.h"
#include "desktop/about_dialog.h"
#include "desktop_model/message_box_ex_content.h"
#include "desktop/update_verdict_box.h"

namespace hbt {
namespace {

namespace fs = std::filesystem;

// Addresses the program hands to the desktop, caught before a browser sees them.
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    // Registering this object for http, https and file makes QDesktopServices::openUrl deliver
    // those URLs to Open instead of launching an application; the destructor removes the handlers
    // again.
    OpenedUrls() {
        for (const char* scheme : {"http", "https", "file"}) QDesktopServices::setUrlHandler(scheme, this, "Open");
    }
    ~OpenedUrls() override {
        for (const char* scheme : {"http", "https", "file"}) QDesktopServices::unsetUrlHandler(scheme);
    }
    std::vector<QString> urls;

public slots:
    // Qt calls the handler by the method name given to setUrlHandler, so this slot must keep the
    // name Open.
    void Open(const QUrl& url) { urls.push_back(url.toString()); }
};

// Runs `act` on the next modal box as soon as it shows.
void WhenABoxShows(std::function<void(QWidget*)> act) {
    // The timer has no parent and deletes itself once it finds a modal widget; with interval 0 it
    // fires on each pass of the event loop, so it acts only after a dialog's exec has started.
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        if (QWidget* box = QApplication::activeModalWidget()) {
            poll->deleteLater();
            // Stopping before act runs keeps the timer from firing again and acting twice if act
            // spins another event loop.
            poll->stop();
            act(box);
        }
    });
    poll->start(0);
}

class UpdateVerdictTest : public ::testing::Test {
protected:
    // Each test starts with updatesCheck on and its settings pointed at the per-process file
    // store.
    void SetUp() override {
        core_.Settings().SetStore(store_);
        Preferences start;
        start.updatesCheck = true;
        core_.Settings().Apply(start, PreferencesKeeper::kApplyOnly);
    }
    void TearDown() override { fs::remove(path_); }

    // Shows the verdict and answers the notice with the check box as given.
    void AnswerNotice(const std::string& address, const char* button, bool tick) {
        // The poll is armed before ShowUpdateVerdict because that call blocks in the box's exec;
        // the lambda sets the first check box and clicks the button with the object name `button`.
        WhenABoxShows([button, tick](QWidget* box) {
            EXPECT_EQ(box->windowTitle(), "Harbinet Update");
            box->findChild<QCheckBox*>()->setChecked(tick);
            box->findChild<QPushButton*>(button)->click();
        });
        ShowUpdateVerdict(UpdateVerdict{false, address}, core_, *store_, nullptr);
    }

    // The process id in the file name keeps test processes that run at once from sharing one
    // store.
    fs::path path_ = fs::temp_directory_path() / ("hbt-verdict-" + std::to_string(::getpid()) + ".conf");
    // store_ uses path_, so path_ must stay declared above it to be built first.
    std::shared_ptr<FileSettingsStore> store_ = std::make_shared<FileSettingsStore>(path_.string());
    CHbtCore core_;
    OpenedUrls opened_;
};

TEST_F(UpdateVerdictTest, OutOfDateShowsTheWarningThenOpensTheDownloadPage) {
    WhenABoxShows([this](QWidget* widget) {
        auto* box = qobject_cast<QMessageBox*>(widget);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowTitle(), "Harbinet");
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        EXPECT_EQ(box->text(), "This version of Harbinet is out of date and no longer supported. Please update at "
                               "https://corvant.example/get");
        EXPECT_TRUE(opened_.urls.empty()) << "the page opens after the box";
        box->accept();
    });
    // The true field selects the out-of-date warning; AnswerNotice passes false and gets the
    // notice instead.
    ShowUpdateVerdict(UpdateVerdict{true, "https://corvant.example/get"}, core_, *store_, nullptr);
    EXPECT_EQ(opened_.urls, std::vector<QString>{"https://corvant.example/get"});
}

TEST_F(UpdateVerdictTest, TheNoticeOpensThePageOnYesAndItsBoxTurnsTheCheckOff) {
    // In this test the "first" button opens the page and leaves the check on.
    AnswerNotice("https://corvant.example/get", "first", false);
    EXPECT_EQ(opened_.urls, std::vector<QString>{"https://corvant.example/get"});
    EXPECT_TRUE(core_.Settings().Snapshot()->updatesCheck);

    // The "second" button with the box ticked turns updatesCheck off and remembers the No answer.
    AnswerNotice("https://corvant.example/get", "second", true);
    EXPECT_EQ(opened_.urls.size(), 1u) << "No opens nothing";
    EXPECT_FALSE(core_.Settings().Snapshot()->updatesCheck);
    // A fresh store rereads the file, so these checks show the choice reached disk, not only the
    // snapshot.
    const FileSettingsStore saved(path_.string());
    EXPECT_EQ(saved.GetInt("Settings", "updatesCheck", -1), 0);
    EXPECT_EQ(saved.GetInt("MessageBoxEx", "966E3E0", -1), kAnswerNo);
}

TEST_F(UpdateVerdictTest, AnAddressThatIsNoWebPageIsNeverOpened) {
    // Neither a file URL nor a bare path reaches the handler, even though the handler also catches
    // file URLs.
    AnswerNotice("file:///usr/bin/xterm", "first", false);
    AnswerNotice("/usr/bin/xterm", "first", false);
    EXPECT_TRUE(opened_.urls.empty());
}

// The front end as the core sees it, keeping the verdicts.
class VerdictRecorder : public CoreUserInterface {
public:
    void RefreshTrayAndDialog() override {}
    // Actions run at once on the calling thread.
    void RunOnUiThread(const std::function<void()>& action) override { action(); }
    void EngineUnavailable(const std::wstring&) override {}
    void ShowFatalError(const std::wstring&) override {}
    void ShowNotice(const std::wstring&, const std::wstring&) override {}
    bool AskYesNo(const std::wstring&, const std::wstring&) override { return false; }
    // Always picks the last of the offered answers.
    std::size_t AskChoice(const std::wstring&, const std::wstring&, const std::vector<std::wstring>& answers) override {
        return answers.size() - 1;
    }
    void ShowError(const std::wstring&, const std::wstring&) override {}
    // The mutex guards the list because the test polls Count while the check runs; both methods
    // take it.
    void ReportUpdateVerdict(const UpdateVerdict& verdict) override {
        std::lock_guard lock(mutex_);
        verdicts_.push_back(verdict);
    }
    std::size_t Count() {
        std::lock_guard lock(mutex_);
        return verdicts_.size();
    }

private:
    std::mutex mutex_;
    std::vector<UpdateVerdict> verdicts_;
};

TEST_F(UpdateVerdictTest, TickingTheAboutBoxSavesTheChoiceAndStartsANormalCheck) {
    test::TestServer server(test::RecordingHttpHandler(test::HttpOk("2 20000 http://mirror.example/")));
    const std::string base = "http://127.0.0.1:" + std::to_string(server.Port()) + "/last_versions/windows/";
    // HBT_UPDATE_URL points the update check at the local server.
    setenv("HBT_UPDATE_URL", base.c_str(), 1);
    VerdictRecorder recorder;
    core_.SetUserInterface(&recorder);
    // The check is turned off first so the About box opens unticked and the click is what turns it
    // on.
    Preferences off = *core_.Settings().Snapshot();
    off.updatesCheck = false;
    core_.Settings().Apply(off, PreferencesKeeper::kApplyOnly);

    CAboutDlg about(core_, nullptr);
    auto* box = about.findChild<QCheckBox*>("updatesCheck");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->isChecked());
    // The click saves updatesCheck as 1 to the file and starts a check, both verified below.
    box->click();
    EXPECT_TRUE(core_.Settings().Snapshot()->updatesCheck);
    EXPECT_EQ(FileSettingsStore(path_.string()).GetInt("Settings", "updatesCheck", -1), 1);
    // Only a check that is not silent reports an available update.
    EXPECT_TRUE(QTest::qWaitFor([&] { return recorder.Count() == 1; }));
    ASSERT_EQ(server.Requests().size(), 1u);
    // rfind from position 0 tests that the request line starts with this prefix; 15400 is not part
    // of the base URL, so the check itself adds that segment.
    EXPECT_EQ(server.Requests()[0].rfind("GET /last_versions/windows/15400/ ", 0), 0u);
    // The core is stopped and its interface cleared before recorder, a local, goes out of scope
    // while core_ lives on in the fixture.
    core_.Stop();
    core_.SetUserInterface(nullptr);
    unsetenv("HBT_UPDATE_URL");
}

}  // namespace
}  // namespace hbt

#include "update_verdict_test.moc"

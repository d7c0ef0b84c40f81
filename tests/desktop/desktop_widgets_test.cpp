// The desktop program's windows on the offscreen platform: the ON/OFF
// switch, the mode radios, the message box with a check box, and the
// single-instance protocol.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/hbt_core.h"
#include "platform/file_settings_store.h"
#include "tests/desktop/fake_shell.h"
#include "desktop/message_box_ex.h"
#include "desktop/preferences_dialog.h"
#include "desktop_model/remember_key.h"
#include "desktop/single_instance.h"
#include "desktop/switch_slider.h"

namespace hbt {
namespace {

namespace fs = std::filesystem;

// Gives each process and each test its own file in the temp directory, so parallel runs and
// separate tests never share a settings or lock file; for example "dialog" in process 1234 during
// test Foo gives <tmp>/hbt-dialog-1234-Foo.
fs::path TemporaryPath(const std::string& what) {
    return fs::temp_directory_path() /
           ("hbt-" + what + "-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

class MainDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The path's += appends to the file name with no separator, giving
        // hbt-dialog-<pid>-<test>.conf.
        settingsPath_ = TemporaryPath("dialog") += ".conf";
        core_.Settings().SetStore(std::make_shared<FileSettingsStore>(settingsPath_.string()));
    }
    void TearDown() override { fs::remove(settingsPath_); }

    // The preferences go into the core before the dialog exists, so the dialog reads them when it
    // is built; shell_.dialog is set afterwards so that FakeShell's refresh reaches this dialog
    // through RefreshFromCore.
    void Open(const Preferences& start) {
        Preferences p = start;
        core_.Settings().Apply(p, PreferencesKeeper::kApplyOnly);
        dialog_ = std::make_unique<CPreferencesDlg>(core_, shell_);
        shell_.dialog = dialog_.get();
        dialog_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog_.get()));
        slider_ = dialog_->findChild<CSliderCtrlHbt*>();
        ASSERT_NE(slider_, nullptr);
    }
    // Moves carry no button of their own but report the left button as held, and the release
    // reports the left button with nothing held, as Qt reports a real drag; y is always the
    // slider's vertical middle.
    void Mouse(QEvent::Type type, int x) {
        const QPointF at(x, slider_->height() / 2.0);
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, at, slider_->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(slider_, &event);
    }
    // Grabs the thumb, drags it to the position and lets go there.
    void DragAndRelease(int position) {
        // The press lands on the thumb's current centre, so the slider takes it as a grab and not
        // as a click on a label area.
        Mouse(QEvent::MouseButtonPress, slider_->ThumbCentre(slider_->sliderPosition()));
        Mouse(QEvent::MouseMove, slider_->ThumbCentre(position));
        // During the drag the thumb follows the mouse to within 10 units instead of jumping to ON
        // or OFF.
        EXPECT_NEAR(slider_->sliderPosition(), position, 10) << "no snapping while dragging";
        Mouse(QEvent::MouseButtonRelease, slider_->ThumbCentre(position));
    }
    // Reads the core's current snapshot, not the widget, so it checks what the switch really
    // applied.
    bool CoreEnabled() const { return core_.Settings().Snapshot()->enabled; }

    fs::path settingsPath_;
    CHbtCore core_;
    test::FakeShell shell_;
    std::unique_ptr<CPreferencesDlg> dialog_;
    CSliderCtrlHbt* slider_ = nullptr;
};

// The asserts place OFF below 400 and ON above 600, so a release at 400 is left of the middle and
// snaps to OFF, and one at 600 snaps to ON; each release asks the shell for exactly one refresh.
TEST_F(MainDialogTest, ReleasedLeftOfTheMiddleTurnsOffAndRightOfItTurnsOn) {
    Preferences on;
    on.enabled = true;
    Open(on);
    const SwitchPositions positions = slider_->Positions();
    ASSERT_LT(positions.off, 400);
    ASSERT_GT(positions.on, 600);
    EXPECT_EQ(slider_->sliderPosition(), positions.on);

    DragAndRelease(400);
    EXPECT_EQ(slider_->sliderPosition(), positions.off);
    EXPECT_FALSE(CoreEnabled());
    EXPECT_EQ(shell_.refreshes, 1);

    DragAndRelease(600);
    EXPECT_EQ(slider_->sliderPosition(), positions.on);
    EXPECT_TRUE(CoreEnabled());
    EXPECT_EQ(shell_.refreshes, 2);
}

// The points 2, width/4-2, 3*width/4+2 and width-2 all lie in the outer quarters where the labels
// are; a press and release there leaves the thumb on ON, the core enabled, and no refresh.
TEST_F(MainDialogTest, ClicksOnTheLabelAreasDoNotMoveTheThumb) {
    Preferences on;
    on.enabled = true;
    Open(on);
    const int width = slider_->width();
    for (int x : {2, width / 4 - 2, width * 3 / 4 + 2, width - 2}) {
        Mouse(QEvent::MouseButtonPress, x);
        Mouse(QEvent::MouseButtonRelease, x);
        EXPECT_EQ(slider_->sliderPosition(), slider_->Positions().on) << x;
    }
    EXPECT_TRUE(CoreEnabled());
    EXPECT_EQ(shell_.refreshes, 0);
}

// Default preferences start with the switch OFF; once the engine has gone, a drag to ON is undone,
// and the core, the thumb and the dialog's own record all stay OFF.
TEST_F(MainDialogTest, TurningOnWhileTheEngineIsHaltedSnapsBackToOff) {
    Open(Preferences{});
    core_.Engine().EngineGone();
    DragAndRelease(600);
    EXPECT_FALSE(CoreEnabled());
    EXPECT_EQ(slider_->sliderPosition(), slider_->Positions().off);
    EXPECT_FALSE(dialog_->Record().enabled);
}

// A refresh in the middle of a drag puts the thumb back at the core's position and ends the drag,
// so the later move to 420 is ignored while the button is still held.
TEST_F(MainDialogTest, ARefreshDuringADragEndsItAndPutsTheThumbWhereTheCoreIs) {
    Preferences on;
    on.enabled = true;
    Open(on);
    Mouse(QEvent::MouseButtonPress, slider_->ThumbCentre(slider_->sliderPosition()));
    Mouse(QEvent::MouseMove, slider_->ThumbCentre(550));
    dialog_->RefreshFromCore();
    EXPECT_EQ(slider_->sliderPosition(), slider_->Positions().on);
    Mouse(QEvent::MouseMove, slider_->ThumbCentre(420));
    EXPECT_EQ(slider_->sliderPosition(), slider_->Positions().on) << "the drag is over";
    EXPECT_TRUE(CoreEnabled());
}

// Best effort sets allowInsecureIfNoHttps and greys both strict check boxes while keeping their
// ticks and the stored autoRedirect; going back to strict enables them again with the same ticks.
TEST_F(MainDialogTest, BestEffortGreysBothStrictOptionsWithoutChangingThem) {
    Preferences strict;
    strict.enabled = true;
    strict.allowInsecureIfNoHttps = false;
    strict.autoRedirect = true;
    strict.checkBeforeRedirect = false;
    Open(strict);
    auto* autoRedirect = dialog_->findChild<QCheckBox*>("autoRedirect");
    auto* checkHttps = dialog_->findChild<QCheckBox*>("checkHttps");
    auto* bestEffort = dialog_->findChild<QRadioButton*>("bestEffortMode");
    auto* strictMode = dialog_->findChild<QRadioButton*>("strictMode");
    ASSERT_TRUE(autoRedirect && checkHttps && bestEffort && strictMode);
    EXPECT_TRUE(autoRedirect->isEnabled() && checkHttps->isEnabled());

    bestEffort->click();
    EXPECT_TRUE(core_.Settings().Snapshot()->allowInsecureIfNoHttps);
    EXPECT_FALSE(autoRedirect->isEnabled());
    EXPECT_FALSE(checkHttps->isEnabled());
    EXPECT_TRUE(autoRedirect->isChecked());
    EXPECT_FALSE(checkHttps->isChecked());
    EXPECT_TRUE(core_.Settings().Snapshot()->autoRedirect);

    strictMode->click();
    EXPECT_FALSE(core_.Settings().Snapshot()->allowInsecureIfNoHttps);
    EXPECT_TRUE(autoRedirect->isEnabled() && checkHttps->isEnabled());
    EXPECT_TRUE(autoRedirect->isChecked());
    EXPECT_FALSE(checkHttps->isChecked());
}

class MessageBoxExTest : public ::testing::Test {
protected:
    void TearDown() override { fs::remove(path_); }
    // Builds the box over the test's store, sets the check box, clicks the button with the given
    // object name ("first" or "second"), and returns the box's result.
    int Answer(bool tick, const char* button) {
        CMessageBoxExDlg box(store_, UpdateNotice());
        box.show();
        box.findChild<QCheckBox*>()->setChecked(tick);
        box.findChild<QPushButton*>(button)->click();
        return box.result();
    }
    // -1 is the default returned for a missing key, so it means "nothing was stored".
    int Stored() const { return store_.GetInt(kSectionMessageBoxEx, "966E3E0", -1); }

    fs::path path_ = TemporaryPath("messagebox") += ".conf";
    FileSettingsStore store_{path_.string()};
};

TEST_F(MessageBoxExTest, NoWithTheBoxTickedWritesSevenUnderMessageBoxEx) {
    EXPECT_EQ(Answer(true, "second"), kAnswerNo);
    EXPECT_EQ(Stored(), kAnswerNo);
    // A second store opened on the same file shows that the answer reached the disk and not only
    // store_.
    EXPECT_EQ(FileSettingsStore(path_.string()).GetInt(kSectionMessageBoxEx, "966E3E0", -1), kAnswerNo);
}

TEST_F(MessageBoxExTest, UntickedWritesNothing) {
    EXPECT_EQ(Answer(false, "first"), kAnswerYes);
    EXPECT_EQ(Answer(false, "second"), kAnswerNo);
    // Neither an unticked Yes nor an unticked No leaves the key behind.
    EXPECT_EQ(Stored(), -1);
}

TEST_F(MessageBoxExTest, ButtonsAreYesAndNoWithYesAsDefault) {
    CMessageBoxExDlg box(store_, UpdateNotice());
    EXPECT_EQ(box.findChild<QPushButton*>("first")->text(), "Yes");
    EXPECT_EQ(box.findChild<QPushButton*>("second")->text(), "No");
    EXPECT_TRUE(box.findChild<QPushButton*>("first")->isDefault());
    EXPECT_EQ(box.findChild<QCheckBox*>()->text(), "Disable product updates check");
    MessageBoxExContent secondDefault = UpdateNotice();
    // secondIsDefault moves the default from "first" to "second".
    secondDefault.secondIsDefault = true;
    CMessageBoxExDlg other(store_, secondDefault);
    EXPECT_TRUE(other.findChild<QPushButton*>("second")->isDefault());
}

// The second start asks on its own thread while this one serves, as the running instance would.
RunningInstance AskWhileServing(const QString& path) {
    // The asker thread blocks in AskRunningInstanceToShow, while qWaitFor keeps handling this
    // thread's events, which is where the server was created; the join then makes the thread's
    // write to answer visible here.
    std::atomic<bool> done{false};
    RunningInstance answer = RunningInstance::None;
    std::thread asker([&] {
        answer = AskRunningInstanceToShow(path);
        done = true;
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }));
    asker.join();
    return answer;
}

TEST(SingleInstance, ASecondCopyHasTheRunningOneShowItsDialog) {
    const QString path = QString::fromStdString(TemporaryPath("server").string());
    int shown = 0;
    // The handler counts each request and returns true, which the asker sees as Shown.
    InstanceServer server([&] { return ++shown > 0; });
    ASSERT_TRUE(server.Listen(path));
    EXPECT_EQ(AskWhileServing(path), RunningInstance::Shown);
    EXPECT_EQ(shown, 1);
}

TEST(SingleInstance, AnInstanceThatCannotShowRefusesAndNoServerMeansNone) {
    const QString path = QString::fromStdString(TemporaryPath("server").string());
    // With nothing listening on the path yet, the asker gets None.
    EXPECT_EQ(AskRunningInstanceToShow(path), RunningInstance::None);
    InstanceServer server([] { return false; });
    ASSERT_TRUE(server.Listen(path));
    EXPECT_EQ(AskWhileServing(path), RunningInstance::Refused);
}

TEST(SingleInstance, AnotherUsersInstanceHoldsTheMachineLockReadableByAll) {
    const fs::path path = TemporaryPath("lock");
    // A mask of 077 would clear others' read bit on any new file, so a lock that is still readable
    // by others proves that Acquire sets that bit itself; the old mask is restored afterwards.
    const mode_t oldMask = ::umask(077);
    {
        MachineLock running;
        ASSERT_TRUE(running.Acquire(QString::fromStdString(path.string())));
        EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_read, fs::perms::others_read);
        // A second lock on the same path fails while the first one is held.
        MachineLock second;
        EXPECT_FALSE(second.Acquire(QString::fromStdString(path.string())));
    }
    // The first two locks are destroyed at the end of the block, and a new lock on the path
    // succeeds again.
    MachineLock afterwards;
    EXPECT_TRUE(afterwards.Acquire(QString::fromStdString(path.string())));
    ::umask(oldMask);
    fs::remove(path);
}

}  // namespace
}  // namespace hbt

// The offscreen platform is set only when QT_QPA_PLATFORM is unset, so a value given by the caller
// wins; the QApplication is created before any test builds a widget.
int main(int argc, char** argv) {
    // No screen is needed: the windows draw into memory.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

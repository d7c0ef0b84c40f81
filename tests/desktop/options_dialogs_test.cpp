// The Options dialog, the cipher suite dialogs and the filtered edit on the
// offscreen platform, with their message boxes answered as a user would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTableWidget>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/hbt_core.h"
#include "platform/file_settings_store.h"
#include "platform/wall_clock.h"
#include "rules/preferences_storage.h"
#include "tests/rules/memory_settings_store.h"
#include "tests/desktop/modal_script.h"
#include "desktop/add_cipher_dialog.h"
#include "desktop/cipher_methods_dialog.h"
#include "desktop/desktop_shell.h"
#include "desktop/filtered_edit.h"
#include "desktop/options_dialog.h"
#include "desktop/preferences_dialog.h"

namespace hbt {
namespace {

namespace fs = std::filesystem;
using test::ModalScript;
using test::ShownMessage;

// The window title the tests expect on the Options dialog's own warnings; the list parsers'
// refusals carry a different title.
const QString kOptionsTitle = QStringLiteral("SSL/TLS Options");

// Finds a descendant by object name at any depth. A miss is recorded as a non-fatal failure that
// names the object, and null is returned.
template <typename T>
T* Child(const QWidget& parent, const char* name) {
    T* child = parent.findChild<T*>(QString::fromLatin1(name));
    if (!child) ADD_FAILURE() << "no " << name;
    return child;
}

// Each dialog under test keeps its OK and Cancel buttons in a QDialogButtonBox named "buttons".
// click() runs the dialog's handler at once, so any message box it opens with exec() blocks here
// until a queued ModalScript step closes it.
void Press(QWidget& dialog, QDialogButtonBox::StandardButton which) {
    Child<QDialogButtonBox>(dialog, "buttons")->button(which)->click();
}

// Compares the recorded message boxes field by field. The index is streamed so a failure names
// which box differs. It then checks that every queued step was used and that no dialog arrived
// without a step.
void ExpectMessages(const ModalScript& script, const std::vector<ShownMessage>& expected) {
    // A size mismatch ends only this helper, because ASSERT_* returns from the current void
    // function. The element loop would otherwise read past the shorter vector.
    ASSERT_EQ(script.messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(script.messages[i].title, expected[i].title) << i;
        EXPECT_EQ(script.messages[i].text, expected[i].text) << i;
        EXPECT_EQ(script.messages[i].icon, expected[i].icon) << i;
    }
    EXPECT_TRUE(script.AllStepsRan());
    EXPECT_EQ(script.unexpected, 0);
}

// The positions that carry the light red background.
std::vector<int> MarkedPositions(const QTextEdit& edit) {
    // Each marked character is listed by its document position. For the text "80a" with only 'a'
    // refused, the result is {2}.
    std::vector<int> marked;
    for (const QTextEdit::ExtraSelection& selection : edit.extraSelections()) {
        // Only selections in the invalid-character colour count. Extra selections of any other
        // background are skipped.
        if (selection.format.background().color() != QColor(kInvalidCharacterBackground)) continue;
        for (int p = selection.cursor.selectionStart(); p < selection.cursor.selectionEnd(); ++p) marked.push_back(p);
    }
    return marked;
}

// Marking a bad character must not add undo steps. The stack is cleared after "80", so the single
// step left afterwards can only be the typed "a", and undo and redo must take the mark away and
// bring it back.
TEST(FilteredEdit, MarksWithoutChangingTheTextOrTheUndoHistory) {
    CFilteredEdit edit;
    edit.SetRules(PortsFieldRules());
    edit.show();
    QTest::keyClicks(&edit, "80");
    edit.document()->clearUndoRedoStacks();
    QTest::keyClicks(&edit, "a");
    EXPECT_EQ(edit.toPlainText(), "80a");
    EXPECT_EQ(MarkedPositions(edit), (std::vector<int>{2}));
    EXPECT_EQ(edit.document()->availableUndoSteps(), 1) << "only the typing can be undone";
    edit.undo();
    EXPECT_EQ(edit.toPlainText(), "80");
    EXPECT_TRUE(MarkedPositions(edit).empty());
    edit.redo();
    EXPECT_EQ(MarkedPositions(edit), (std::vector<int>{2}));
}

// The clipboard takes ownership of each QMimeData passed to setMimeData, so the raw new is not
// leaked.
TEST(FilteredEdit, PastesPlainTextOnly) {
    CFilteredEdit edit;
    edit.SetRules(HostsFieldRules());
    auto* rich = new QMimeData;
    rich->setHtml(QStringLiteral("<b>bold.example</b>"));
    rich->setText(QStringLiteral("bold.example"));
    QApplication::clipboard()->setMimeData(rich);
    edit.paste();
    EXPECT_EQ(edit.toPlainText(), "bold.example");
    QTextCursor end(edit.document());
    end.movePosition(QTextCursor::End);
    // The cursor at the end reports the format of the last inserted character, so bold HTML that
    // was pasted would show here as a heavier weight.
    EXPECT_EQ(end.charFormat().fontWeight(), QFont::Normal) << "no formatting came along";
    auto* htmlOnly = new QMimeData;
    htmlOnly->setHtml(QStringLiteral("<i>x</i>"));
    QApplication::clipboard()->setMimeData(htmlOnly);
    // Data that carries HTML but no plain text must not be offered for pasting at all.
    EXPECT_FALSE(edit.canPaste());
}

TEST(FilteredEdit, ContextMenuOffersOnlyWhatCanAct) {
    CFilteredEdit edit;
    // The clipboard is cleared first because an earlier test can leave data on it, and that would
    // enable Paste before anything is copied.
    QApplication::clipboard()->clear();
    const auto enabled = [&] {
        // Each call builds a fresh menu that reflects the edit's current state. The caller owns
        // it, so unique_ptr deletes it after the actions are read.
        std::unique_ptr<QMenu> menu(edit.CreateEditMenu(nullptr));
        std::vector<std::pair<QString, bool>> items;
        for (QAction* action : menu->actions()) {
            // Separators are skipped and '&' mnemonic markers are stripped, so the texts compare
            // as plain words.
            if (!action->isSeparator()) items.emplace_back(action->text().remove('&'), action->isEnabled());
        }
        return items;
    };
    using Items = std::vector<std::pair<QString, bool>>;
    EXPECT_EQ(enabled(), (Items{{"Cut", false}, {"Copy", false}, {"Paste", false}, {"Select All", false}}));
    edit.setPlainText("80; 81");
    EXPECT_EQ(enabled(), (Items{{"Cut", false}, {"Copy", false}, {"Paste", false}, {"Select All", true}}));
    edit.selectAll();
    EXPECT_EQ(enabled(), (Items{{"Cut", true}, {"Copy", true}, {"Paste", false}, {"Select All", true}}));
    // copy() puts the selected text on the clipboard, which is what enables Paste in the next
    // menu.
    edit.copy();
    EXPECT_EQ(enabled(), (Items{{"Cut", true}, {"Copy", true}, {"Paste", true}, {"Select All", true}}));
    // Read-only keeps only the actions that do not change the text, so Cut and Paste turn off
    // while Copy and Select All stay on.
    edit.setReadOnly(true);
    EXPECT_EQ(enabled(), (Items{{"Cut", false}, {"Copy", true}, {"Paste", false}, {"Select All", true}}));
}

// Loads from an empty in-memory store, so the record holds the defaults LoadPreferences falls back
// to. The later tests show these include the ports "80; 88; 3128; 8080-8088".
Preferences Loaded() {
    Preferences p;
    LoadPreferences(test::MemorySettingsStore(), p);
    return p;
}

// Fixture for the Options dialog. script_ is declared before dialog_, so the dialog is destroyed
// first and the event filter outlives every dialog it watches.
class OptionsDialogTest : public ::testing::Test {
protected:
    // Calling Open again replaces dialog_, which destroys the previous dialog. The loop tests rely
    // on this to start each case afresh.
    void Open(const Preferences& record) {
        dialog_ = std::make_unique<COptionsDlg>(record);
        dialog_->show();
    }
    QCheckBox* Box(const char* name) { return Child<QCheckBox>(*dialog_, name); }
    QComboBox* CipherMode() { return Child<QComboBox>(*dialog_, "cipherMode"); }
    // Sets all six version boxes: the listed names are ticked and every other box is unticked.
    // Tick({}) therefore clears them all.
    void Tick(std::initializer_list<const char*> ticked) {
        for (const char* name : {"ssl2", "ssl3", "tls10", "tls11", "tls12", "tls13"}) {
            Box(name)->setChecked(std::find_if(ticked.begin(), ticked.end(), [&](const char* t) {
                                      return std::string_view(t) == name;
                                  }) != ticked.end());
        }
    }
    // A refused OK leaves the dialog visible, so both conditions are needed: hidden alone could
    // also mean Cancel, and result() alone could be left over from an earlier round.
    bool Accepted() const { return !dialog_->isVisible() && dialog_->result() == QDialog::Accepted; }

    ModalScript script_;
    std::unique_ptr<COptionsDlg> dialog_;
};

TEST_F(OptionsDialogTest, ShowsEveryControlWithItsText) {
    Open(Loaded());
    EXPECT_EQ(dialog_->windowTitle(), "Options");
    QStringList groups, texts;
    for (auto* group : dialog_->findChildren<QGroupBox*>()) groups << group->title();
    for (auto* label : dialog_->findChildren<QLabel*>()) texts << label->text();
    for (auto* button : dialog_->findChildren<QAbstractButton*>()) texts << button->text();
    EXPECT_EQ(groups, (QStringList{"Ports", "Enforcement", "Modes per application (the first matching row wins)",
                                   "Allowed SSL/TLS versions and ciphers [Strict Mode Only]", "Exceptions",
                                   "Containers, virtual machines and the local network"}));
    for (const char* text :
         {"Monitor HTTP on these ports:", "Monitor SSL on all ports", "SSL 2", "SSL 3", "TLS 1.0", "TLS 1.1", "TLS 1.2",
          "TLS 1.3", "TLS cipher suites:", "More...", "Bypass these processes:", "Bypass these hosts:",
          "Bypass certificate status (OCSP) requests", "Keep sites' HTTPS promises (HSTS)",
          "Hosts bypassed for a while:", "Remove", "Add",
          "Leave the local network alone (router, printer, *.local names)",
          "Enforce HTTPS for connections this computer forwards"}) {
        EXPECT_TRUE(texts.contains(text)) << text;
    }
    QStringList modes;
    for (int i = 0; i < CipherMode()->count(); ++i) modes << CipherMode()->itemText(i);
    EXPECT_EQ(modes, (QStringList{"Allow All", "Allow Safe Only", "Allow Safe Only with FF", "Custom"}));
}

// What the administrator's policy locks is grey with the file as its tip, an
// extended list stays open to the user's own entries, and the note says why.
TEST_F(OptionsDialogTest, ControlsThePolicySetsAreGreyAndSaySo) {
    // The note starts hidden and appears only once ShowLocks reports at least one setting from the
    // policy.
    Open(Loaded());
    auto* note = Child<QLabel>(*dialog_, "policyNote");
    EXPECT_FALSE(note->isVisible());
    ManagedPolicy policy;
    // A locked entry disables its control and names the file in the tooltip. An extended entry
    // only adds the administrator's items, so the control stays enabled for the user's own.
    policy.locked["httpPorts"] = {"Settings", std::wstring(L"80"), "/etc/harbinet/policy.conf"};
    policy.locked["allowTls10"] = {"Settings", 0, "/etc/harbinet/policy.d/tls.conf"};
    policy.extended["excludeHosts"] = {"Settings", std::wstring(L"intranet.example"), "/etc/harbinet/policy.conf"};
    dialog_->ShowLocks(policy);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), "Settings greyed out are set by your administrator.");
    auto* ports = Child<QWidget>(*dialog_, "ports");
    EXPECT_FALSE(ports->isEnabled());
    EXPECT_EQ(ports->toolTip(), "Set by your administrator (/etc/harbinet/policy.conf).");
    EXPECT_FALSE(Box("tls10")->isEnabled());
    EXPECT_TRUE(Box("tls12")->isEnabled());
    auto* hosts = Child<QWidget>(*dialog_, "hosts");
    EXPECT_TRUE(hosts->isEnabled());
    EXPECT_NE(hosts->toolTip().indexOf("The first entries are set by your administrator"), -1);
}

// Covers a refusal followed by a successful OK on the same dialog. The first OK must keep the
// dialog open and show one warning; the second must store the parsed list.
TEST_F(OptionsDialogTest, ForwardedControlsLoadStoreAndRefuseABadInterfaceName) {
    const Preferences record = Loaded();
    Open(record);
    EXPECT_FALSE(Box("enforceForwarded")->isChecked());
    auto* interfaces = Child<QLineEdit>(*dialog_, "forwardedInterfaces");
    EXPECT_EQ(interfaces->text(), QString::fromWCharArray(kDefaultForwardedInterfaces));

    Box("enforceForwarded")->setChecked(true);
    interfaces->setText("br-*; eth1/2");
    // Queued before the click because the warning opens inside Press and has to be answered from
    // within its own event loop.
    script_.Answer();
    Press(*dialog_, QDialogButtonBox::Ok);
    EXPECT_TRUE(dialog_->isVisible());
    ASSERT_EQ(script_.messages.size(), 1u);
    EXPECT_TRUE(script_.messages[0].text.startsWith("Incorrect interfaces (Incorrect interface name: eth1/2"))
        << script_.messages[0].text.toStdString();

    // No step is queued for this second OK. A message box here would be counted in unexpected and
    // rejected, and the dialog would stay open, so the Accepted check would fail.
    interfaces->setText("br-*; eth1");
    Press(*dialog_, QDialogButtonBox::Ok);
    ASSERT_TRUE(Accepted());
    EXPECT_TRUE(dialog_->Record().enforceForwarded);
    EXPECT_EQ(dialog_->Record().forwardedInterfaces, (std::vector<std::string>{"br-*", "eth1"}));
}

TEST_F(OptionsDialogTest, LoadsTheRecordAndOkStoresWhatTheControlsShow) {
    Preferences record = Loaded();
    // The test expects this record to tick tls10 alone. 32512 by itself leaves tls13 unticked, yet
    // it must survive the round trip through OK.
    record.allowedSslVersions = {769, 32512};
    record.monitorSslOnAllPorts = true;
    record.excludeCertReq = false;
    record.honorHsts = false;
    record.leaveLocalNetwork = true;
    record.checkEncMethod = 128;
    record.cipherBaseMode = 3;
    // Custom mode with one override. The override has no control on this dialog, so OK must carry
    // it through unchanged.
    record.cipherOverrides = {{0x0005, true}};
    std::wstring ignored;
    ASSERT_TRUE(record.SetExcludedHosts(L"*.example.com", ignored));
    Open(record);
    EXPECT_EQ(Child<QTextEdit>(*dialog_, "ports")->toPlainText(), "80; 88; 3128; 8080-8088");
    EXPECT_EQ(Child<QTextEdit>(*dialog_, "hosts")->toPlainText(), "*.example.com");
    EXPECT_FALSE(Box("tls13")->isChecked()) << "the early TLS 1.3 code alone";
    EXPECT_TRUE(Box("tls10")->isChecked());
    EXPECT_FALSE(Box("tls12")->isChecked());
    EXPECT_TRUE(Box("monitorSslOnAllPorts")->isChecked());
    EXPECT_FALSE(Box("excludeCertReq")->isChecked());
    EXPECT_FALSE(Box("honorHsts")->isChecked());
    EXPECT_TRUE(Box("leaveLocalNetwork")->isChecked());
    EXPECT_EQ(CipherMode()->currentText(), "Custom");

    // Ticking tls12 and tls13 also unticks tls10. On store the version list becomes {772, 771,
    // 32512}, in that order, keeping 32512 from the record and dropping 769.
    Tick({"tls12", "tls13"});
    Box("excludeCertReq")->setChecked(true);
    Box("honorHsts")->setChecked(true);
    Box("leaveLocalNetwork")->setChecked(false);
    // The quotes allow a name containing a space. The stored list holds the name without its
    // quotes.
    Child<QTextEdit>(*dialog_, "processes")->setPlainText("\"My Tool.exe\"; b.exe");
    Press(*dialog_, QDialogButtonBox::Ok);
    ASSERT_TRUE(Accepted());
    const Preferences& stored = dialog_->Record();
    EXPECT_EQ(stored.allowedSslVersions, (std::vector<uint16_t>{772, 771, 32512}));
    EXPECT_TRUE(stored.excludeCertReq);
    EXPECT_TRUE(stored.honorHsts);
    EXPECT_FALSE(stored.leaveLocalNetwork);
    EXPECT_TRUE(stored.monitorSslOnAllPorts);
    EXPECT_EQ(stored.checkEncMethod, 128);
    EXPECT_EQ(stored.cipherBaseMode, 3);
    EXPECT_EQ(stored.cipherOverrides, (std::map<uint16_t, bool>{{0x0005, true}}));
    EXPECT_EQ(stored.excludeApplications, (std::vector<std::wstring>{L"My Tool.exe", L"b.exe"}));
    // An empty expectation also proves that no message box opened on OK.
    ExpectMessages(script_, {});
}

TEST_F(OptionsDialogTest, TimedExclusionsShowTheirTimeLeftAndRemoveTakesTheChosenOnesOff) {
    Preferences record = Loaded();
    // Expiry times are relative to the real clock, so the shown "time left" depends on the test
    // running within the same minute.
    const int64_t now = WallClockSeconds();
    record.timedExclusions = {{"hour.example", now + 3600, false},
                              {"ended.example", now - 1, false},
                              {"run.example", 0, true},
                              {"day.example", now + 86400, false}};
    Open(record);
    auto* list = Child<QTreeWidget>(*dialog_, "timedExclusions");
    EXPECT_EQ(list->headerItem()->text(0), "Host");
    EXPECT_EQ(list->headerItem()->text(1), "Time left");
    QStringList shown;
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        shown << list->topLevelItem(i)->text(0) + " " + list->topLevelItem(i)->text(1);
    }
    // The expired entry is not listed. 3600 seconds shows as "1 h 0 min left" and 86400 as "24 h 0
    // min left", while an entry with expiry 0 and the flag set shows "until" the program exits.
    EXPECT_EQ(shown, (QStringList{"hour.example 1 h 0 min left", "run.example until Harbinet exits",
                                  "day.example 24 h 0 min left"}));

    // Rows 0 and 1 are hour.example and run.example, since the expired entry has no row. Removing
    // both leaves one visible row.
    list->topLevelItem(0)->setSelected(true);
    list->topLevelItem(1)->setSelected(true);
    Child<QPushButton>(*dialog_, "removeTimed")->click();
    EXPECT_EQ(list->topLevelItemCount(), 1);
    Press(*dialog_, QDialogButtonBox::Ok);
    ASSERT_TRUE(Accepted());
    // The hidden expired entry is still in the stored record; only the removed rows are gone, and
    // the remaining entries keep their original order.
    EXPECT_EQ(dialog_->Record().timedExclusions,
              (TimedExclusions{{"ended.example", now - 1, false}, {"day.example", now + 86400, false}}));

    list->selectAll();
    Child<QPushButton>(*dialog_, "removeTimed")->click();
    // With no rows left there is nothing to select, so the test expects the button to turn off.
    EXPECT_FALSE(Child<QPushButton>(*dialog_, "removeTimed")->isEnabled()) << "nothing left to remove";
}

TEST_F(OptionsDialogTest, ApplicationModesTableEditsTheListInItsOrderAndRefusesABadRow) {
    Preferences record = Loaded();
    std::wstring message;
    ASSERT_TRUE(record.SetApplicationModes(L"/usr/lib/apt/methods/*=best-effort; firefox-esr=strict", message));
    Open(record);
    auto* table = Child<QTableWidget>(*dialog_, "applicationModes");
    // Each row is read as pattern text plus the mode combo shown in column 1. The test expects
    // mode names shown capitalised, such as "Best-Effort" for best-effort.
    auto row = [table](int i) {
        return table->item(i, 0)->text() + " " + static_cast<QComboBox*>(table->cellWidget(i, 1))->currentText();
    };
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(row(0), "/usr/lib/apt/methods/* Best-Effort");
    EXPECT_EQ(row(1), "firefox-esr Strict");
    EXPECT_EQ(table->horizontalHeaderItem(0)->text(), "Application");
    EXPECT_EQ(table->horizontalHeaderItem(1)->text(), "Mode");

    // Selecting row 1 (firefox-esr) makes Remove take that row.
    table->setCurrentCell(1, 0);
    Child<QPushButton>(*dialog_, "removeApplicationMode")->click();
    Child<QPushButton>(*dialog_, "addApplicationMode")->click();
    Child<QPushButton>(*dialog_, "addApplicationMode")->click();  // left empty: dropped on OK
    ASSERT_EQ(table->rowCount(), 3);
    // After removing firefox-esr and adding two rows, row 1 is the first new row and row 2 the
    // second.
    table->item(1, 0)->setText("/usr/libexec/fwupd/fwupd");
    static_cast<QComboBox*>(table->cellWidget(1, 1))->setCurrentText("Off");

    // A pattern cannot hold the list's own separators.
    table->item(2, 0)->setText("a=b");
    script_.Answer();
    Press(*dialog_, QDialogButtonBox::Ok);
    EXPECT_TRUE(dialog_->isVisible());
    ASSERT_EQ(script_.messages.size(), 1u);
    EXPECT_TRUE(script_.messages[0].text.startsWith("Incorrect modes per application (")) << script_.messages[0].text.toStdString();

    table->item(2, 0)->setText("");
    Press(*dialog_, QDialogButtonBox::Ok);
    ASSERT_TRUE(Accepted());
    // Stored rows are joined with newlines in table order, with mode names lower-cased. The
    // emptied row is dropped.
    EXPECT_EQ(dialog_->Record().applicationModesText, L"/usr/lib/apt/methods/*=best-effort\n/usr/libexec/fwupd/fwupd=off");
}

TEST_F(OptionsDialogTest, NoVersionTickedIsRefusedAndNothingStored) {
    const Preferences record = Loaded();
    Open(record);
    Tick({});
    script_.Answer();
    Press(*dialog_, QDialogButtonBox::Ok);
    EXPECT_TRUE(dialog_->isVisible());
    // A refused OK must leave the record exactly as it was opened, not partly updated.
    EXPECT_EQ(dialog_->Record(), record);
    ExpectMessages(script_, {{kOptionsTitle, "Please allow at least one SSL/TLS version.", QMessageBox::Warning}});
}

TEST_F(OptionsDialogTest, CipherControlUnticksSsl2AndSsl3AndOkAsksWhenTheyComeBack) {
    Open(Loaded());
    Tick({"ssl2", "ssl3", "tls12"});
    script_.Answer();
    // Leaving Allow All unticks SSL 2 and SSL 3 at once and explains why in a warning, answered by
    // the step queued just above.
    CipherMode()->setCurrentIndex(1);  // Allow Safe Only
    EXPECT_FALSE(Box("ssl2")->isChecked());
    EXPECT_FALSE(Box("ssl3")->isChecked());
    EXPECT_TRUE(Box("tls12")->isChecked());

    Box("ssl3")->setChecked(true);
    // Ticking ssl3 again makes OK ask first. No keeps the dialog open, and the next OK asks again,
    // this time answered with Yes.
    script_.Answer(QMessageBox::No);
    Press(*dialog_, QDialogButtonBox::Ok);
    EXPECT_TRUE(dialog_->isVisible()) << "No keeps the dialog open";
    script_.Answer(QMessageBox::Yes);
    Press(*dialog_, QDialogButtonBox::Ok);
    ASSERT_TRUE(Accepted());
    // The test expects this order and checkEncMethod 2 for the Allow Safe Only entry chosen at
    // index 1.
    EXPECT_EQ(dialog_->Record().allowedSslVersions, (std::vector<uint16_t>{771, 768}));
    EXPECT_EQ(dialog_->Record().checkEncMethod, 2);
    const ShownMessage question{"Harbinet", "SSL2/SSL3 are considered insecure. Continue?", QMessageBox::Question};
    ExpectMessages(script_, {{kOptionsTitle, "SSL2/SSL3 will be disabled while cipher suite control is enabled.",
                              QMessageBox::Warning},
                             question,
                             question});
}

TEST_F(OptionsDialogTest, SslWithSafeOnlyWithFfOrCustomIsRefusedOnOk) {
    // Indexes 2 and 3 are the last two modes. With an SSL box ticked, OK refuses rather than
    // asking, unlike the case above.
    for (int index : {2, 3}) {
        Open(Loaded());
        CipherMode()->setCurrentIndex(index);
        Box("ssl2")->setChecked(true);
        script_.Answer();
        Press(*dialog_, QDialogButtonBox::Ok);
        EXPECT_TRUE(dialog_->isVisible()) << index;
    }
    const ShownMessage refusal{kOptionsTitle,
                               "SSL2/SSL3 cannot be enabled together with cipher suite control. Please disable "
                               "SSL2/SSL3 or Allow All cipher suites.",
                               QMessageBox::Warning};
    ExpectMessages(script_, {refusal, refusal});
}

// Turning away from Custom asks first. No restores Custom and keeps the overrides; Yes switches
// and drops them.
TEST_F(OptionsDialogTest, LeavingCustomAsksAndNoPutsTheListBack) {
    Preferences record = Loaded();
    record.checkEncMethod = 128;
    record.cipherBaseMode = 2;
    record.cipherOverrides = {{0x0005, true}};
    Open(record);
    script_.Answer(QMessageBox::No);
    CipherMode()->setCurrentIndex(0);
    EXPECT_EQ(CipherMode()->currentText(), "Custom");
    script_.Answer(QMessageBox::Yes);
    CipherMode()->setCurrentIndex(2);
    EXPECT_EQ(CipherMode()->currentText(), "Allow Safe Only with FF");
    Press(*dialog_, QDialogButtonBox::Ok);
    ASSERT_TRUE(Accepted());
    // The test expects index 2 to store checkEncMethod 3 and base mode 3.
    EXPECT_EQ(dialog_->Record().checkEncMethod, 3);
    EXPECT_EQ(dialog_->Record().cipherBaseMode, 3);
    EXPECT_TRUE(dialog_->Record().cipherOverrides.empty());
    const ShownMessage question{kOptionsTitle,
                                "Customized entries will be lost. Return to the predefined list of cipher suites?",
                                QMessageBox::Warning};
    ExpectMessages(script_, {question, question});
}

TEST_F(OptionsDialogTest, ListParsersRefuseWithTheFieldNamed) {
    struct Case {
        const char* field;
        const char* text;
        const char* message;
    };
    // Each refusal names the field in its message and wraps the parser's own message in
    // parentheses.
    const Case cases[] = {
        {"processes", "tools/a.exe", "Incorrect applications (Incorrect symbol(s) found.)"},
        {"ports", "80 81", "Incorrect ports (Unexpected blank space found.\nPlease make sure that you use semicolon "
                           "(;) to separate the ports or port ranges.)"},
        {"hosts", "192.168.*.*", "Incorrect hosts (Incorrect IP address or hostname found.)"},
    };
    std::vector<ShownMessage> expected;
    for (const Case& c : cases) {
        // A fresh dialog per case, so an earlier refused field cannot affect a later case.
        const Preferences record = Loaded();
        Open(record);
        Child<QTextEdit>(*dialog_, c.field)->setPlainText(c.text);
        script_.Answer();
        Press(*dialog_, QDialogButtonBox::Ok);
        EXPECT_TRUE(dialog_->isVisible()) << c.field;
        expected.push_back({"Harbinet", c.message, QMessageBox::Warning});
    }
    ExpectMessages(script_, expected);
}

TEST_F(OptionsDialogTest, ALetterInThePortsIsMarkedAndRefusedOnOk) {
    Open(Loaded());
    auto* ports = Child<CFilteredEdit>(*dialog_, "ports");
    ports->moveCursor(QTextCursor::End);
    // The cursor is at the end of the default ports. The letter sits at position 25: "80; 88;
    // 3128; 8080-8088" is 23 characters, followed by ';' at 23 and ' ' at 24.
    QTest::keyClicks(ports, "; a");
    EXPECT_EQ(ports->toPlainText(), "80; 88; 3128; 8080-8088; a");
    EXPECT_EQ(MarkedPositions(*ports), (std::vector<int>{25}));
    script_.Answer();
    Press(*dialog_, QDialogButtonBox::Ok);
    EXPECT_TRUE(dialog_->isVisible());
    ExpectMessages(script_, {{"Harbinet", "Incorrect ports (Incorrect symbol(s) found.)", QMessageBox::Warning}});
}

// "More..." on a dialog whose list shows Allow Safe Only; the step works the suites dialog.
void OpenSuites(ModalScript& script, COptionsDlg& dialog, const std::function<void(CCipherMethodsDlg&)>& step) {
    // The step is queued before the click, because clicking "More..." blocks in the suites
    // dialog's exec() until the step closes it.
    script.Then([step](QDialog* opened) {
        auto* suites = qobject_cast<CCipherMethodsDlg*>(opened);
        ASSERT_NE(suites, nullptr);
        step(*suites);
    });
    Child<QPushButton>(dialog, "moreCiphers")->click();
}

// Rows are matched on the code stored under Qt::UserRole in column 0, not on the displayed hex
// text. The first match becomes the current item.
void SelectCode(QTreeWidget* list, int code) {
    for (int i = 0; i < list->topLevelItemCount(); ++i) {
        if (list->topLevelItem(i)->data(0, Qt::UserRole).toInt() == code) {
            list->setCurrentItem(list->topLevelItem(i));
            return;
        }
    }
    ADD_FAILURE() << "no row for " << code;
}

TEST_F(OptionsDialogTest, CipherSuitesCancelledAfterChangesLeaveTheRecordAsItWas) {
    Preferences record = Loaded();
    record.checkEncMethod = 128;
    record.cipherBaseMode = 2;
    record.cipherOverrides = {{0xC02F, false}};
    Open(record);
    // The suites dialog opens with the record's base mode and overrides. Its changes are then
    // thrown away by Cancel.
    OpenSuites(script_, *dialog_, [](CCipherMethodsDlg& suites) {
        EXPECT_EQ(suites.BaseMode(), 2);
        EXPECT_EQ(suites.Overrides(), (std::map<uint16_t, bool>{{0xC02F, false}}));
        Child<QComboBox>(suites, "baseMode")->setCurrentIndex(0);
        SelectCode(Child<QTreeWidget>(suites, "allowedList"), 0x0005);
        Child<QPushButton>(suites, "disable")->click();
        Press(suites, QDialogButtonBox::Cancel);
    });
    // Cancel in the suites dialog must leave the Options record and the mode combo untouched.
    EXPECT_EQ(dialog_->Record(), record);
    EXPECT_EQ(CipherMode()->currentText(), "Custom");
    EXPECT_TRUE(script_.AllStepsRan());
}

TEST_F(OptionsDialogTest, CipherSuitesOkMakesTheModeCustomOrTheChosenBase) {
    Open(Loaded());
    CipherMode()->setCurrentIndex(1);
    OpenSuites(script_, *dialog_, [](CCipherMethodsDlg& suites) {
        // Index 1 on the Options combo corresponds to base mode 2, as the test expects.
        EXPECT_EQ(suites.BaseMode(), 2) << "the list's mode, not yet stored";
        SelectCode(Child<QTreeWidget>(suites, "disabledList"), 0x0005);
        Child<QPushButton>(suites, "allow")->click();
        Press(suites, QDialogButtonBox::Ok);
    });
    // Any override after OK makes the Options mode Custom, keeping the suites dialog's base.
    EXPECT_EQ(CipherMode()->currentText(), "Custom");
    EXPECT_EQ(dialog_->Record().checkEncMethod, 128);
    EXPECT_EQ(dialog_->Record().cipherBaseMode, 2);
    EXPECT_EQ(dialog_->Record().cipherOverrides, (std::map<uint16_t, bool>{{0x0005, true}}));

    // Removing the only customized entry and choosing base index 2 leaves no overrides. The
    // Options combo then shows that preset instead of Custom, and checkEncMethod becomes 3.
    OpenSuites(script_, *dialog_, [](CCipherMethodsDlg& suites) {
        EXPECT_EQ(suites.Overrides().size(), 1u);
        SelectCode(Child<QTreeWidget>(suites, "allowedList"), 0x0005);
        Child<QPushButton>(suites, "removeAllowed")->click();
        Child<QComboBox>(suites, "baseMode")->setCurrentIndex(2);
        Press(suites, QDialogButtonBox::Ok);
    });
    EXPECT_EQ(CipherMode()->currentText(), "Allow Safe Only with FF");
    EXPECT_EQ(dialog_->Record().checkEncMethod, 3);
    EXPECT_EQ(dialog_->Record().cipherBaseMode, 3);
    EXPECT_TRUE(dialog_->Record().cipherOverrides.empty());
    EXPECT_EQ(script_.unexpected, 0);
}

class CipherSuitesDialogTest : public ::testing::Test {
protected:
    void Open(int32_t base, std::map<uint16_t, bool> overrides = {}) {
        dialog_ = std::make_unique<CCipherMethodsDlg>(base, std::move(overrides));
        dialog_->show();
        allowed_ = Child<QTreeWidget>(*dialog_, "allowedList");
        disabled_ = Child<QTreeWidget>(*dialog_, "disabledList");
    }
    // Returns an empty list for a missing row, so a wrong count fails the comparison instead of
    // reading a null item.
    static QStringList Row(const QTreeWidget* list, int row) {
        const QTreeWidgetItem* item = list->topLevelItem(row);
        return item ? QStringList{item->text(0), item->text(1)} : QStringList{};
    }
    void Click(const char* button) { Child<QPushButton>(*dialog_, button)->click(); }

    ModalScript script_;
    std::unique_ptr<CCipherMethodsDlg> dialog_;
    QTreeWidget* allowed_ = nullptr;
    QTreeWidget* disabled_ = nullptr;
};

TEST_F(CipherSuitesDialogTest, MovingOutOfAllowAllAddsTheCustomisedBlock) {
    Open(1);
    // Under Allow All nothing is disabled, so the disabled list holds only its predefined summary
    // row, counting zero.
    EXPECT_EQ(disabled_->topLevelItemCount(), 1);
    EXPECT_EQ(Row(disabled_, 0), (QStringList{"", "0 predefined suites"}));
    SelectCode(allowed_, 0x0005);
    Click("disable");
    ASSERT_EQ(disabled_->topLevelItemCount(), 3);
    // Disabling a predefined suite turns it into a customized entry. The list gains a customized
    // summary row and the suite's own row above the predefined summary.
    EXPECT_EQ(Row(disabled_, 0), (QStringList{"", "1 customized suites"}));
    EXPECT_EQ(Row(disabled_, 1), (QStringList{"0x0005", "TLS_RSA_WITH_RC4_128_SHA"}));
    EXPECT_EQ(Row(disabled_, 2), (QStringList{"", "0 predefined suites"}));
    EXPECT_EQ(Row(allowed_, 0), (QStringList{"", "359 predefined suites"}));

    SelectCode(disabled_, 0x0005);
    Click("allow");
    // Moving it back does not restore its predefined state: it stays customized, now as an allowed
    // override.
    EXPECT_EQ(Row(allowed_, 0), (QStringList{"", "1 customized suites"}));
    EXPECT_EQ(dialog_->Overrides(), (std::map<uint16_t, bool>{{0x0005, true}}));
}

TEST_F(CipherSuitesDialogTest, ColumnsAreNamedAndWideEnoughForEveryRow) {
    Open(2);
    EXPECT_EQ(allowed_->headerItem()->text(0), "ID");
    EXPECT_EQ(allowed_->headerItem()->text(1), "Name");
    const QFontMetrics metrics = allowed_->fontMetrics();
    for (const QTreeWidget* list : {allowed_, disabled_}) {
        // Each column must fit the widest texts it can hold: a four-digit hex code and a long
        // suite name.
        EXPECT_GE(list->header()->sectionSize(0), metrics.horizontalAdvance("0xFFFF"));
        EXPECT_GE(list->header()->sectionSize(1),
                  metrics.horizontalAdvance("TLS_ECDHE_ECDSA_WITH_CAMELLIA_256_GCM_SHA384"));
    }
    EXPECT_EQ(Child<QComboBox>(*dialog_, "baseMode")->currentText(), "Allow Safe Only");
    Child<QComboBox>(*dialog_, "baseMode")->setCurrentIndex(2);
    // The test expects index 2 to give base mode 3, with 114 predefined suites allowed.
    EXPECT_EQ(Row(allowed_, 0), (QStringList{"", "114 predefined suites"}));
    EXPECT_EQ(dialog_->BaseMode(), 3);
}

TEST_F(CipherSuitesDialogTest, EveryRefusalHasItsMessage) {
    Open(2, {{0xC02F, false}});
    const QString removeTitle = QStringLiteral("Remove Cipher Suite");
    const QString noneToRemove = QStringLiteral("No cipher suite selected.  Please select one to remove");
    script_.Answer();
    Click("disable");  // nothing selected
    // Row 0 of a list is a summary row, so choosing it counts as no suite selected.
    allowed_->setCurrentItem(allowed_->topLevelItem(0));  // a summary row is no suite
    script_.Answer();
    Click("removeAllowed");
    script_.Answer();
    Click("removeDisabled");
    // 0x0005 is disabled by the base mode, not by an override, so it is predefined and cannot be
    // removed. Its message differs from the empty-selection one.
    SelectCode(disabled_, 0x0005);
    script_.Answer();
    Click("removeDisabled");
    // 0xC02F is the one override, so removing it succeeds silently, with no step queued, and
    // leaves the overrides empty.
    SelectCode(disabled_, 0xC02F);
    Click("removeDisabled");
    EXPECT_TRUE(dialog_->Overrides().empty());
    ExpectMessages(script_,
                   {{"Move Cipher Suite", "No cipher suite selected. Please select one to move.", QMessageBox::Warning},
                    {removeTitle, noneToRemove, QMessageBox::Warning},
                    {removeTitle, noneToRemove, QMessageBox::Warning},
                    {removeTitle,
                     "Cannot remove a predefined cipher suite.\nMove between the lists by arrow buttons to allow or "
                     "disable.",
                     QMessageBox::Warning}});
}

// The Add Cipher Suite dialog that opens next gets `text` and OK.
void EnterCode(ModalScript& script, const QString& text) {
    // The code is accepted in hex or decimal. OK closes the add dialog, and the suites dialog then
    // places the code on the side whose Add button was clicked.
    script.Then([text](QDialog* opened) {
        auto* add = qobject_cast<CAddCipherDlg*>(opened);
        ASSERT_NE(add, nullptr);
        Child<QLineEdit>(*add, "code")->setText(text);
        Press(*add, QDialogButtonBox::Ok);
    });
}

TEST_F(CipherSuitesDialogTest, AddPutsTheCodeOnItsSideAndChangesAnExistingEntry) {
    Open(2);
    EnterCode(script_, "0xc0ff");
    Click("addAllowed");
    // A code with no known name gets a generated one, and the hex is shown in upper case.
    EXPECT_EQ(Row(allowed_, 1), (QStringList{"0xC0FF", "USER_DEFINED_C0FF"}));
    // 49407 in decimal is 0xC0FF (49152 + 255), so this second add changes the existing entry
    // rather than adding another.
    EnterCode(script_, "49407");
    Click("addDisabled");
    EXPECT_EQ(Row(disabled_, 1), (QStringList{"0xC0FF", "USER_DEFINED_C0FF"}));
    EXPECT_EQ(Row(allowed_, 0), (QStringList{"", "248 predefined suites"}));
    // Moving the code to the disabled side leaves a single override, now false. The allowed list
    // is back to its 248 predefined suites with no customized block.
    EXPECT_EQ(dialog_->Overrides(), (std::map<uint16_t, bool>{{0xC0FF, false}}));
    EXPECT_TRUE(script_.AllStepsRan());
}

TEST_F(CipherSuitesDialogTest, FilterShowsMatchingRowsAndCountsTheHiddenOnes) {
    Open(2, {{0x0005, true}, {0xC02F, false}});
    // Rows whose name does not match are hidden, and each summary row reports how many of its
    // suites the filter hid.
    Child<QLineEdit>(*dialog_, "filter")->setText("ECDHE_RSA_WITH_AES_128_GCM");
    EXPECT_EQ(allowed_->topLevelItemCount(), 2);
    EXPECT_EQ(Row(allowed_, 0), (QStringList{"", "1 customized suites (1 filtered from view)"}));
    EXPECT_EQ(Row(disabled_, 1), (QStringList{"0xC02F", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"}));
    Child<QLineEdit>(*dialog_, "filter")->clear();
    // Clearing the filter brings back every row, summary rows included.
    EXPECT_EQ(allowed_->topLevelItemCount(), 250);
}

TEST(AddCipherSuiteDialog, ARefusedCodeKeepsTheDialogOpen) {
    ModalScript script;
    CAddCipherDlg add;
    add.show();
    EXPECT_EQ(add.windowTitle(), "Add Cipher Suite");
    EXPECT_EQ(Child<QLabel>(add, "prompt")->text(), "Enter a cipher suite code to add\n(decimal or hex started with 0x):");
    // "G" is not a hex digit, so OK warns and leaves the dialog open.
    Child<QLineEdit>(add, "code")->setText("0x1G");
    script.Answer();
    Press(add, QDialogButtonBox::Ok);
    EXPECT_TRUE(add.isVisible());
    Child<QLineEdit>(add, "code")->setText("0xc02f");
    Press(add, QDialogButtonBox::Ok);
    EXPECT_EQ(add.result(), QDialog::Accepted);
    EXPECT_EQ(add.Code(), 0xC02F);
    ExpectMessages(script, {{"Add Cipher Suite", "Cannot add cipher suite: incorrect code format.",
                             QMessageBox::Warning}});
}

// A shell whose actions do nothing, so the preferences dialog can run without a tray or windows.
// SetAutorun reports success for whatever value it is given.
class NoShell : public DesktopShell {
public:
    void RefreshTrayAndDialog() override {}
    void ShowLogWindow() override {}
    void ShowMainDialog() override {}
    void ExitProgram() override {}
    bool AutorunEnabled() const override { return false; }
    bool SetAutorun(bool on) override { return on; }
    void ShowMinimizedBalloon() override {}
};

// Reads the whole file as raw text, so the cancel test can compare the file byte for byte before
// and after.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class OptionsFromMainDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // No log file in the user's documents: the file says so, as the
            // program runs with what its settings file holds.
            FileSettingsStore file(path_.string());
            // The written file sets logFileLevel to 0, so loading it in the next steps turns file
            // logging off.
            file.SetInt("Settings", "logFileLevel", 0);
            ASSERT_TRUE(file.Save());
        }
        // The core saves to the temporary file, so saving through it writes that file.
        core_.Settings().SetStore(std::make_shared<FileSettingsStore>(path_.string()));
        Preferences p;
        LoadPreferences(FileSettingsStore(path_.string()), p);
        // kApplyOnly applies the loaded record to the core; the tray test later passes
        // kApplyAndSave when it applies its changes.
        core_.Settings().Apply(p, PreferencesKeeper::kApplyOnly);
        dialog_ = std::make_unique<CPreferencesDlg>(core_, shell_);
        dialog_->show();
    }
    void TearDown() override { fs::remove(path_); }
    // Clicks "Options..." and works the Options dialog with `step`.
    void WorkOptions(const std::function<void(COptionsDlg&)>& step) {
        // The step runs inside the Options dialog's own event loop. It may queue further steps,
        // such as the suites dialog, before it closes the Options dialog.
        script_.Then([step](QDialog* opened) {
            auto* options = qobject_cast<COptionsDlg*>(opened);
            ASSERT_NE(options, nullptr);
            step(*options);
        });
        Child<QPushButton>(*dialog_, "options")->click();
        // Checked after the click returns, because only then has the Options dialog closed and its
        // step run.
        EXPECT_TRUE(script_.AllStepsRan());
    }

    // The process id in the name keeps concurrent runs of this binary from sharing one settings
    // file.
    fs::path path_ = fs::temp_directory_path() / ("hbt-options-" + std::to_string(::getpid()) + ".conf");
    CHbtCore core_;
    NoShell shell_;
    ModalScript script_;
    // Declared last, so the preferences dialog is destroyed before the core and the shell it was
    // built with.
    std::unique_ptr<CPreferencesDlg> dialog_;
};

TEST_F(OptionsFromMainDialogTest, OkAppliesAndTheSettingsFileHoldsWhatTheDialogShowed) {
    Preferences shown;
    WorkOptions([&](COptionsDlg& options) {
        Child<QTextEdit>(options, "ports")->setPlainText("80;8080-8081");
        Child<QTextEdit>(options, "hosts")->setPlainText("*.example.com; 10.0.0.1-10.0.0.9");
        Child<QTextEdit>(options, "processes")->setPlainText("backup.exe");
        Child<QCheckBox>(options, "tls10")->setChecked(false);
        Child<QCheckBox>(options, "monitorSslOnAllPorts")->setChecked(true);
        Child<QCheckBox>(options, "excludeCertReq")->setChecked(false);
        Child<QCheckBox>(options, "honorHsts")->setChecked(false);
        OpenSuites(script_, options, [](CCipherMethodsDlg& suites) {
            SelectCode(Child<QTreeWidget>(suites, "allowedList"), 0x0005);
            Child<QPushButton>(suites, "disable")->click();
            Press(suites, QDialogButtonBox::Ok);
        });
        Press(options, QDialogButtonBox::Ok);
        shown = options.Record();
    });
    // Options OK must reach the main dialog's record, the core's settings and the file, all
    // holding the same values.
    EXPECT_EQ(dialog_->Record(), shown);
    EXPECT_EQ(*core_.Settings().Snapshot(), shown);
    Preferences saved;
    LoadPreferences(FileSettingsStore(path_.string()), saved);
    EXPECT_EQ(saved.httpPortsText, L"80;8080-8081");
    EXPECT_EQ(saved.httpPorts, shown.httpPorts);
    EXPECT_EQ(saved.excludeHostRules.size(), 2u);
    // The file holds the versions ordered by code, unlike the in-memory record.
    EXPECT_EQ(saved.allowedSslVersions, (std::vector<uint16_t>{770, 771, 772, 32512}));
    EXPECT_TRUE(saved.monitorSslOnAllPorts);
    EXPECT_FALSE(saved.excludeCertReq);
    EXPECT_FALSE(saved.honorHsts);
    EXPECT_EQ(saved.excludeApplicationsText, L"backup.exe");
    EXPECT_EQ(saved.checkEncMethod, 128);
    // Disabling 0x0005 from the default base makes the mode Custom with base 1 and one override
    // set to false.
    EXPECT_EQ(saved.cipherBaseMode, 1);
    EXPECT_EQ(saved.cipherOverrides, (std::map<uint16_t, bool>{{0x0005, false}}));
    // These two fields are made equal on purpose, so the comparison that follows covers every
    // other field.
    saved.enabled = shown.enabled;
    saved.allowedSslVersions = shown.allowedSslVersions;  // loading orders them by code
    EXPECT_EQ(saved, shown) << "nothing else differs either";
}

TEST_F(OptionsFromMainDialogTest, ChangesFromTheTrayWhileItIsOpenStay) {
    WorkOptions([&](COptionsDlg& options) {
        // Simulates a tray change while Options is open: the change is applied and saved, and the
        // main dialog refreshes from the core.
        Preferences fromTray = *core_.Settings().Snapshot();
        fromTray.enabled = true;
        fromTray.allowInsecureIfNoHttps = false;
        core_.Settings().Apply(fromTray, PreferencesKeeper::kApplyAndSave);
        dialog_->RefreshFromCore();
        Child<QTextEdit>(options, "ports")->setPlainText("81");
        Press(options, QDialogButtonBox::Ok);
    });
    // Options OK must not overwrite the tray's newer values with the copy taken when Options
    // opened, while still storing the new ports.
    EXPECT_TRUE(core_.Settings().Snapshot()->enabled);
    EXPECT_FALSE(core_.Settings().Snapshot()->allowInsecureIfNoHttps);
    EXPECT_EQ(core_.Settings().Snapshot()->httpPortsText, L"81");
}

TEST_F(OptionsFromMainDialogTest, CancelChangesNothing) {
    const Preferences before = *core_.Settings().Snapshot();
    const std::string text = ReadText(path_);
    WorkOptions([](COptionsDlg& options) {
        Child<QTextEdit>(options, "ports")->setPlainText("81");
        Child<QCheckBox>(options, "tls12")->setChecked(false);
        Press(options, QDialogButtonBox::Cancel);
    });
    EXPECT_EQ(*core_.Settings().Snapshot(), before);
    EXPECT_EQ(dialog_->Record(), before);
    // The file must be byte-identical after Cancel, so Cancel cannot trigger a save.
    EXPECT_EQ(ReadText(path_), text);
}

}  // namespace
}  // namespace hbt

int main(int argc, char** argv) {
    // No screen is needed: the windows draw into memory.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication must exist before any widget is created. It also takes its own Qt options out
    // of argv before Google Test parses the rest.
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

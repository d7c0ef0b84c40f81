/*
 * Edits a copy of the preferences record. The constructor fills the controls from it, and most
 * edits stay in the controls until accept reads them back. Only removing timed exclusions and
 * finishing the cipher-suites dialog write into the copy at once. accept checks the version ticks,
 * the legacy SSL choice, the list texts, the application modes and the forwarded interfaces in
 * that order; it stops with a warning at the first refusal and closes only when every check
 * passes, after which Record() holds the result. ShowLocks greys out what the policy sets.
 */
#include "desktop/options_dialog.h"

#include <QMessageBox>
#include <QSignalBlocker>
#include <QComboBox>
#include <QHeaderView>
#include <QTableWidget>
#include <QTreeWidget>

#include "desktop_model/character_rules.h"
#include "desktop/cipher_methods_dialog.h"
#include "desktop/policy_locks.h"
#include "platform/wall_clock.h"
#include "ui_options_dialog.h"

namespace hbt {
namespace {

const QString kTitle = QStringLiteral("SSL/TLS Options");

}  // namespace

COptionsDlg::COptionsDlg(const Preferences& record, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::OptionsDialog>()), record_(record) {
    ui_->setupUi(this);
    // The combo's items follow kCipherModeTexts in order, so an item's index is the value
    // CipherModeIndex and SetCipherModeFromIndex translate.
    for (const char* text : kCipherModeTexts) ui_->cipherMode->addItem(QString::fromLatin1(text));
    ui_->ports->SetRules(PortsFieldRules());
    ui_->ports->SetVisibleLines(2);
    ui_->processes->SetRules(ProcessesFieldRules());
    ui_->hosts->SetRules(HostsFieldRules());
    // Room for a few entries; the dialog is tall enough without an empty list's white space.
    ui_->timedExclusions->setMaximumHeight(ui_->timedExclusions->fontMetrics().height() * 7);
    // The controls are filled before the signals are connected, so loading the record cannot start
    // OnCipherModeChosen's checks and prompts.
    LoadControls();
    connect(ui_->cipherMode, &QComboBox::currentIndexChanged, this, &COptionsDlg::OnCipherModeChosen);
    connect(ui_->moreCiphers, &QPushButton::clicked, this, &COptionsDlg::ShowCipherSuites);
    connect(ui_->removeTimed, &QPushButton::clicked, this, &COptionsDlg::RemoveChosenTimedExclusions);
    // A new row starts from a value-initialized ApplicationMode, so its pattern is empty, and the
    // pattern cell opens for editing at once.
    connect(ui_->addApplicationMode, &QPushButton::clicked, this, [this] {
        AddApplicationModeRow({});
        ui_->applicationModes->editItem(ui_->applicationModes->item(ui_->applicationModes->rowCount() - 1, 0));
    });
    connect(ui_->removeApplicationMode, &QPushButton::clicked, this, [this] {
        // Removes only the current row; with no current row (-1) nothing happens.
        if (ui_->applicationModes->currentRow() >= 0) ui_->applicationModes->removeRow(ui_->applicationModes->currentRow());
    });
}

COptionsDlg::~COptionsDlg() = default;

// The order must match kVersionBoxes and VersionTicks, from SSL2 at index 0 to TLS 1.3 at index 5,
// because Ticks and LoadControls pair boxes and ticks by index.
std::array<QCheckBox*, kVersionBoxes.size()> COptionsDlg::VersionBoxWidgets() const {
    return {ui_->ssl2, ui_->ssl3, ui_->tls10, ui_->tls11, ui_->tls12, ui_->tls13};
}

VersionTicks COptionsDlg::Ticks() const {
    VersionTicks ticks{};
    const auto boxes = VersionBoxWidgets();
    for (std::size_t i = 0; i < boxes.size(); ++i) ticks[i] = boxes[i]->isChecked();
    return ticks;
}

void COptionsDlg::LoadControls() {
    ui_->ports->setPlainText(QString::fromStdWString(record_.httpPortsText));
    ui_->processes->setPlainText(QString::fromStdWString(record_.excludeApplicationsText));
    ui_->hosts->setPlainText(QString::fromStdWString(record_.excludeHostsText));
    ui_->excludeCertReq->setChecked(record_.excludeCertReq);
    ui_->monitorSslOnAllPorts->setChecked(record_.monitorSslOnAllPorts);
    ui_->honorHsts->setChecked(record_.honorHsts);
    ui_->enforceForwarded->setChecked(record_.enforceForwarded);
    ui_->forwardedInterfaces->setText(QString::fromStdWString(record_.forwardedInterfacesText));
    ui_->forwardedInterfaces->setCursorPosition(0);  // the list from its start, as the other fields show theirs
    ui_->leaveLocalNetwork->setChecked(record_.leaveLocalNetwork);
    // The allowed-version list becomes one tick per box, in the order of VersionBoxWidgets.
    const VersionTicks ticks = VersionTicksFromList(record_.allowedSslVersions);
    const auto boxes = VersionBoxWidgets();
    for (std::size_t i = 0; i < boxes.size(); ++i) boxes[i]->setChecked(ticks[i]);
    ShowCipherMode();
    ShowTimedExclusions();
    ShowApplicationModes();
}

void COptionsDlg::ShowApplicationModes() {
    QTableWidget& table = *ui_->applicationModes;
    // The rows are rebuilt from the record, so rows added but not yet accepted are dropped.
    table.setRowCount(0);
    for (const ApplicationMode& entry : record_.applicationModes) AddApplicationModeRow(entry);
    table.horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table.horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    table.verticalHeader()->hide();
    // Three rows in view, each as tall as its mode list.
    const int rowHeight = QComboBox().sizeHint().height();
    table.verticalHeader()->setDefaultSectionSize(rowHeight);
    table.setFixedHeight(table.horizontalHeader()->sizeHint().height() + 3 * rowHeight + 2 * table.frameWidth());
}

void COptionsDlg::AddApplicationModeRow(const ApplicationMode& entry) {
    QTableWidget& table = *ui_->applicationModes;
    const int row = table.rowCount();
    table.insertRow(row);
    table.setItem(row, 0, new QTableWidgetItem(QString::fromStdString(entry.pattern)));
    // The combo is parented to the table and handed over with setCellWidget, which keeps it for
    // the row's life.
    auto* mode = new QComboBox(&table);
    for (const ApplicationModeKind kind :
         {ApplicationModeKind::kStrict, ApplicationModeKind::kBestEffort, ApplicationModeKind::kOff}) {
        // Each item carries the kind's integer as data, so the choice is found and read back by
        // value, not by its position in the list.
        mode->addItem(QString::fromLatin1(ApplicationModeName(kind).data(), ApplicationModeName(kind).size()),
                      static_cast<int>(kind));
    }
    // findData returns -1 for a kind that is not among the three, which leaves the combo with no
    // choice shown.
    mode->setCurrentIndex(mode->findData(static_cast<int>(entry.mode)));
    table.setCellWidget(row, 1, mode);
}

std::vector<ApplicationMode> COptionsDlg::ApplicationModeRows() const {
    std::vector<ApplicationMode> rows;
    const QTableWidget& table = *ui_->applicationModes;
    for (int row = 0; row < table.rowCount(); ++row) {
        // Rows are made by AddApplicationModeRow, which always puts a combo in column 1, so the
        // cast reads it directly.
        const auto* mode = static_cast<const QComboBox*>(table.cellWidget(row, 1));
        // A missing pattern item yields an empty pattern; other patterns are trimmed of
        // surrounding white space before they are stored.
        rows.push_back({table.item(row, 0) ? table.item(row, 0)->text().trimmed().toStdString() : std::string(),
                        static_cast<ApplicationModeKind>(mode->currentData().toInt())});
    }
    return rows;
}

void COptionsDlg::ShowTimedExclusions() {
    ui_->timedExclusions->clear();
    // Time left is worked out against the wall clock each time the list is shown, so it is a
    // snapshot and does not count down by itself.
    for (const TimedExclusionRow& row : TimedExclusionRows(record_, WallClockSeconds())) {
        new QTreeWidgetItem(ui_->timedExclusions,
                            {QString::fromStdString(row.host), QString::fromStdString(row.timeLeft)});
    }
    ui_->timedExclusions->resizeColumnToContents(0);
    // Remove can be clicked only while at least one entry is listed.
    ui_->removeTimed->setEnabled(ui_->timedExclusions->topLevelItemCount() > 0);
}

// Taken off the record at once; like every other change here, it counts only with OK.
void COptionsDlg::RemoveChosenTimedExclusions() {
    for (const QTreeWidgetItem* item : ui_->timedExclusions->selectedItems()) {
        // Column 0 holds the host, which is the key RemoveTimedExclusion uses.
        RemoveTimedExclusion(record_.timedExclusions, item->text(0).toStdString());
    }
    ShowTimedExclusions();
}

void COptionsDlg::ShowLocks(const ManagedPolicy& policy) {
    // Several controls share a key. Both application-mode buttons follow the table's key, so a
    // locked list can be neither added to nor shortened.
    ShowPolicyLocks(policy,
                    {{ui_->ports, "httpPorts"},
                     {ui_->monitorSslOnAllPorts, "monitorSslOnAllPorts"},
                     {ui_->honorHsts, "honorHsts"},
                     {ui_->ssl2, "allowSsl2"},
                     {ui_->ssl3, "allowSsl3"},
                     {ui_->tls10, "allowTls10"},
                     {ui_->tls11, "allowTls11"},
                     {ui_->tls12, "allowTls12"},
                     {ui_->tls13, "allowTls13"},
                     {ui_->cipherMode, "checkEncMethod"},
                     {ui_->moreCiphers, "customCipherOptions"},
                     {ui_->processes, "excludeApplications"},
                     {ui_->hosts, "excludeHosts"},
                     {ui_->excludeCertReq, "excludeCertReq"},
                     {ui_->enforceForwarded, "enforceForwarded"},
                     {ui_->forwardedInterfaces, "forwardedInterfaces"},
                     {ui_->leaveLocalNetwork, "leaveLocalNetwork"},
                     {ui_->applicationModes, "applicationModes"},
                     {ui_->addApplicationMode, "applicationModes"},
                     {ui_->removeApplicationMode, "applicationModes"}},
                    ui_->policyNote);
}

void COptionsDlg::ShowCipherMode() {
    // Blocks currentIndexChanged so that showing the record's mode does not run
    // OnCipherModeChosen's checks and prompts.
    const QSignalBlocker quiet(ui_->cipherMode);
    ui_->cipherMode->setCurrentIndex(CipherModeIndex(record_.checkEncMethod));
}

void COptionsDlg::Warn(const QString& title, const QString& text) { QMessageBox::warning(this, title, text); }

void COptionsDlg::OnCipherModeChosen(int index) {
    // Any mode other than Allow All conflicts with SSL2/SSL3. The boxes are cleared and the user
    // is told, and the custom-list prompt below is skipped for this change.
    if (index != kCipherIndexAllowAll && LegacySslTicked(Ticks())) {
        ui_->ssl2->setChecked(false);
        ui_->ssl3->setChecked(false);
        Warn(kTitle, QStringLiteral("SSL2/SSL3 will be disabled while cipher suite control is enabled."));
        return;
    }
    // The prompt is needed only when leaving a custom list the record holds; choosing Custom, or
    // moving between predefined modes, passes quietly.
    if (record_.checkEncMethod != kCipherCustom || index == kCipherIndexCustom) return;
    const auto answer = QMessageBox::warning(
        this, kTitle, QStringLiteral("Customized entries will be lost. Return to the predefined list of cipher suites?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    // Yes keeps the new choice. No puts Custom back with signals blocked, so this slot does not
    // run again.
    if (answer == QMessageBox::Yes) return;
    const QSignalBlocker quiet(ui_->cipherMode);
    ui_->cipherMode->setCurrentIndex(kCipherIndexCustom);
}

// The suites dialog starts from what the list shows; the record changes only when it ends with OK.
void COptionsDlg::ShowCipherSuites() {
    // A scratch copy turns the combo's current index into a mode without touching the record, so
    // Cancel in the suites dialog leaves everything as it was.
    Preferences chosen = record_;
    SetCipherModeFromIndex(chosen, ui_->cipherMode->currentIndex());
    const bool custom = chosen.checkEncMethod == kCipherCustom;
    // For Custom, the suites dialog starts from the stored base mode and overrides; for any other
    // mode, it starts from the chosen predefined mode with no overrides.
    CCipherMethodsDlg suites(custom ? chosen.cipherBaseMode : chosen.checkEncMethod,
                             custom ? chosen.cipherOverrides : std::map<uint16_t, bool>{}, this);
    if (suites.exec() != QDialog::Accepted) return;
    record_.cipherBaseMode = suites.BaseMode();
    record_.cipherOverrides = suites.Overrides();
    // With no overrides left, the record uses the base mode itself. For example, base mode X with
    // an empty override map stores X, while any override stores Custom.
    record_.checkEncMethod = record_.cipherOverrides.empty() ? suites.BaseMode() : kCipherCustom;
    ShowCipherMode();
}

void COptionsDlg::accept() {
    const VersionTicks ticks = Ticks();
    const std::vector<uint16_t> versions = AllowedVersionsFromTicks(ticks);
    // With no ticked version, AllowedVersionsFromTicks gives an empty list, and the dialog stays
    // open.
    if (versions.empty()) {
        Warn(kTitle, QStringLiteral("Please allow at least one SSL/TLS version."));
        return;
    }
    record_.allowedSslVersions = versions;
    record_.excludeCertReq = ui_->excludeCertReq->isChecked();
    record_.monitorSslOnAllPorts = ui_->monitorSslOnAllPorts->isChecked();
    record_.honorHsts = ui_->honorHsts->isChecked();
    record_.enforceForwarded = ui_->enforceForwarded->isChecked();
    record_.leaveLocalNetwork = ui_->leaveLocalNetwork->isChecked();
    const int cipherIndex = ui_->cipherMode->currentIndex();
    SetCipherModeFromIndex(record_, cipherIndex);

    // The verdict weighs the version ticks against the cipher mode. kRefused keeps the dialog
    // open, and kAskUser lets the user stay in it with No.
    switch (JudgeLegacySsl(ticks, cipherIndex)) {
        case LegacySslVerdict::kFine: break;
        case LegacySslVerdict::kRefused:
            Warn(kTitle, QStringLiteral("SSL2/SSL3 cannot be enabled together with cipher suite control. Please "
                                        "disable SSL2/SSL3 or Allow All cipher suites."));
            return;
        case LegacySslVerdict::kAskUser:
            if (QMessageBox::question(this, QStringLiteral("Harbinet"),
                                      QStringLiteral("SSL2/SSL3 are considered insecure. Continue?"),
                                      QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes) {
                return;
            }
            break;
    }

    // StoreListTexts returns the first refused text as a message. The application modes are
    // checked only when the lists pass, so only one warning is shown at a time.
    std::optional<std::wstring> refused =
        StoreListTexts(record_, ui_->processes->toPlainText().toStdWString(), ui_->ports->toPlainText().toStdWString(),
                       ui_->hosts->toPlainText().toStdWString());
    if (!refused) refused = StoreApplicationModes(record_, ApplicationModeRows());
    if (refused) {
        Warn(QStringLiteral("Harbinet"), QString::fromStdWString(*refused));
        return;
    }
    std::wstring message;
    // The interfaces text is checked last; when SetForwardedInterfaces refuses it, message holds
    // the reason shown in brackets.
    if (!record_.SetForwardedInterfaces(ui_->forwardedInterfaces->text().toStdWString(), message)) {
        Warn(QStringLiteral("Harbinet"), QString::fromStdWString(L"Incorrect interfaces (" + message + L")"));
        return;
    }
    // exec() returns Accepted only from here, so the caller reads Record() only after every check
    // has passed.
    QDialog::accept();
}

}  // namespace hbt

/*
 * Runs the main preferences dialog. It copies the core's current preferences into record_ and
 * writes them into the controls; each control's handler then changes record_ and applies it to the
 * core with kApplyAndSave at once. The on/off switch, the mode buttons and the Options dialog all
 * go through ApplyRecord. LoadFromCore and RefreshFromCore pull the core's state back in after
 * changes made elsewhere. The logo shows the core's enabled state in colour or grey, and Escape
 * only hides the dialog.
 */
#include "desktop/preferences_dialog.h"

#include <QCloseEvent>
#include <QPainter>
#include <QPixmap>

#include "core/hbt_core.h"
#include "product/identity.h"
#include "desktop/about_dialog.h"
#include "desktop/desktop_shell.h"
#include "desktop/options_dialog.h"
#include "desktop/policy_locks.h"
#include "desktop_model/options_model.h"
#include "desktop/pictures.h"
#include "desktop/statistics_displays.h"
#include "ui_preferences_dialog.h"
#include "product/version.h"

namespace hbt {

namespace {

constexpr int kLogoSide = 96;
constexpr int kLogoFrame = 3;

QString StatisticsLinkText(uint64_t monitored, uint64_t secured) {
    return QStringLiteral("<a href=\"hbtstat://%1\">Connections monitored: %2, secured: %3</a>")
        .arg(QString::fromLatin1(kVendorWebSiteHost))
        .arg(monitored)
        .arg(secured);
}

}  // namespace

CPreferencesDlg::CPreferencesDlg(CHbtCore& core, DesktopShell& shell, QWidget* parent)
    : QDialog(parent), ui_(std::make_unique<Ui::PreferencesDialog>()), core_(core), shell_(shell) {
    ui_->setupUi(this);
    setWindowIcon(WindowIcon());
    // The logo sits inside a frame of kLogoFrame pixels on each side, so it is rendered at 96 -
    // 2*3 = 90 pixels.
    const int inner = kLogoSide - 2 * kLogoFrame;
    colourLogo_ = LogoImage(inner);
    // The grey copy is made once, on the button colour, which is also the colour ShowLogo uses for
    // the frame.
    greyLogo_ = GreyImage(colourLogo_, palette().button().color());
    ui_->versionLink->setText(
        QStringLiteral("<a href=\"about\">Harbinet v%1</a>").arg(QString::fromStdString(ShortVersion())));
    // The statistics show zero until SetStatistics is called.
    SetStatistics(0, 0);

    connect(ui_->onOffSwitch, &CSliderCtrlHbt::switchScrolled, this, &CPreferencesDlg::OnSwitchScrolled);
    connect(ui_->autoRedirect, &QCheckBox::clicked, this, [this](bool checked) {
        record_.autoRedirect = checked;
        ApplyRecord();
    });
    connect(ui_->checkHttps, &QCheckBox::clicked, this, [this](bool checked) {
        record_.checkBeforeRedirect = checked;
        ApplyRecord();
    });
    connect(ui_->strictMode, &QRadioButton::clicked, this, &CPreferencesDlg::OnModeChosen);
    connect(ui_->bestEffortMode, &QRadioButton::clicked, this, &CPreferencesDlg::OnModeChosen);
    connect(ui_->autolaunch, &QCheckBox::clicked, this, &CPreferencesDlg::OnAutolaunchClicked);
    connect(ui_->options, &QPushButton::clicked, this, &CPreferencesDlg::ShowOptions);
    connect(ui_->showLog, &QPushButton::clicked, this, [this] { shell_.ShowLogWindow(); });
    connect(ui_->versionLink, &QLabel::linkActivated, this, &CPreferencesDlg::ShowAbout);
    connect(ui_->statisticsLink, &QLabel::linkActivated, this, &CPreferencesDlg::ShowStatisticsBox);
    // The handlers listen to clicked, which setChecked does not emit, so filling the controls here
    // applies nothing to the core.
    LoadFromCore();
}

CPreferencesDlg::~CPreferencesDlg() = default;

void CPreferencesDlg::LoadFromCore() {
    record_ = *core_.Settings().Snapshot();
    WriteControls();
}

void CPreferencesDlg::RefreshFromCore() {
    // A drag in progress ends before the thumb is set.
    ui_->onOffSwitch->EndDrag();
    LoadFromCore();
}

void CPreferencesDlg::WriteControls() {
    ui_->autolaunch->setChecked(shell_.AutorunEnabled());
    ui_->checkHttps->setChecked(record_.checkBeforeRedirect);
    ui_->autoRedirect->setChecked(record_.autoRedirect);
    // The two radio buttons are the two values of allowInsecureIfNoHttps, so exactly one of them
    // is checked.
    ui_->strictMode->setChecked(!record_.allowInsecureIfNoHttps);
    ui_->bestEffortMode->setChecked(record_.allowInsecureIfNoHttps);
    const SwitchPositions positions = ui_->onOffSwitch->Positions();
    ui_->onOffSwitch->setSliderPosition(record_.enabled ? positions.on : positions.off);
    ui_->description->setEnabled(record_.enabled);
    EnableStrictOptions();
    ShowLogo();
    ui_->onOffSwitch->update();
}

// The Strict Mode options only in Strict Mode, and nothing the administrator's policy sets.
void CPreferencesDlg::EnableStrictOptions() {
    ui_->autoRedirect->setEnabled(!record_.allowInsecureIfNoHttps);
    ui_->checkHttps->setEnabled(!record_.allowInsecureIfNoHttps);
    ShowPolicyLocks(*core_.Settings().Policy(),
                    {{ui_->onOffSwitch, "enabled"},
                     {ui_->strictMode, "allowInsecureIfNoHttps"},
                     {ui_->bestEffortMode, "allowInsecureIfNoHttps"},
                     {ui_->autoRedirect, "autoRedirect"},
                     {ui_->checkHttps, "checkBeforeRedirect"}},
                    ui_->policyNote);
}

void CPreferencesDlg::ShowLogo() {
    // The logo reads the core's snapshot, not record_, so it shows the state the core actually
    // holds after an apply.
    const bool enabled = core_.Settings().Snapshot()->enabled;
    QImage framed(kLogoSide, kLogoSide, QImage::Format_ARGB32_Premultiplied);
    framed.fill(palette().button().color());
    QPainter painter(&framed);
    painter.drawImage(kLogoFrame, kLogoFrame, enabled ? colourLogo_ : greyLogo_);
    painter.end();
    ui_->logo->setPixmap(QPixmap::fromImage(framed));
}

void CPreferencesDlg::ApplyRecord() { core_.Settings().Apply(record_, PreferencesKeeper::kApplyAndSave); }

void CPreferencesDlg::OnModeChosen() {
    record_.allowInsecureIfNoHttps = ui_->bestEffortMode->isChecked();
    ApplyRecord();
    EnableStrictOptions();
}

// The tick is set to whatever SetAutorun returns rather than to the click itself.
void CPreferencesDlg::OnAutolaunchClicked(bool checked) { ui_->autolaunch->setChecked(shell_.SetAutorun(checked)); }

void CPreferencesDlg::OnSwitchScrolled(SwitchScroll scroll, int position) {
    CSliderCtrlHbt* slider = ui_->onOffSwitch;
    const SwitchPositions positions = slider->Positions();
    // SwitchTarget decides where a scroll or drag lands; with no target, the thumb stays where the
    // slider left it.
    const std::optional<int> target = SwitchTarget(scroll, position, positions);
    if (!target) return;
    if (*target != position) slider->setSliderPosition(*target);
    // Positions between on and off only move the thumb; the setting changes only when the thumb
    // rests on one end.
    if (*target != positions.on && *target != positions.off) return;
    const bool on = *target == positions.on;
    // Landing on the state already held only repaints, with no apply.
    if (on == record_.enabled) {
        slider->update();
        return;
    }
    record_.enabled = on;
    ApplyRecord();  // keeps the switch OFF while the engine is halted
    shell_.RefreshTrayAndDialog();
    // WriteControls runs after the shell's refresh, so the switch and the logo show the state the
    // apply left.
    WriteControls();
}

void CPreferencesDlg::SetStatistics(uint64_t monitored, uint64_t secured) {
    ui_->statisticsLink->setText(StatisticsLinkText(monitored, secured));
}

void CPreferencesDlg::ShowStatisticsBox() { hbt::ShowStatisticsBox(core_.Statistics(), this); }

void CPreferencesDlg::ShowOptions() {
    COptionsDlg options(record_, this);
    options.ShowLocks(*core_.Settings().Policy());
    // Cancel leaves both record_ and the core untouched.
    if (options.exec() != QDialog::Accepted) return;
    // The tray may have switched or changed the mode meanwhile; the record followed it.
    TakeOptionsFields(record_, options.Record());
    ApplyRecord();
}

void CPreferencesDlg::ShowAbout() {
    CAboutDlg about(core_, this);
    about.exec();
}

void CPreferencesDlg::closeEvent(QCloseEvent* event) {
    // Closing the window shows the shell's minimized balloon before the usual close handling.
    shell_.ShowMinimizedBalloon();
    QDialog::closeEvent(event);
}

// Escape only hides the dialog, so it keeps its record and controls for the next time it is shown.
void CPreferencesDlg::reject() { hide(); }

}  // namespace hbt

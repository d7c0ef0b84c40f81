/*
 * Fills the dialog with the version, a link to the vendor's site and the update-check box taken
 * from the core's preference snapshot. Ticking or unticking the box writes that one preference
 * back through the core's settings and saves it.
 */
#include "desktop/about_dialog.h"

#include <QDesktopServices>
#include <QUrl>

#include "core/hbt_core.h"
#include "product/identity.h"
#include "desktop/pictures.h"
#include "ui_about_dialog.h"
#include "product/version.h"

namespace hbt {

CAboutDlg::CAboutDlg(CHbtCore& core, QWidget* owner)
    : QDialog(owner), ui_(std::make_unique<Ui::AboutDialog>()), core_(core) {
    ui_->setupUi(this);
    setWindowIcon(WindowIcon());
    ui_->icon->setPixmap(WindowIcon().pixmap(48, 48));
    ui_->version->setText(QStringLiteral("Harbinet, Version %1").arg(QString::fromStdString(ShortVersion())));
    const QString site = QStringLiteral("https://%1/").arg(QString::fromLatin1(kVendorWebSiteHost));
    ui_->webSite->setText(QStringLiteral("<a href=\"%1\">%1</a>").arg(site));
    // Clicking the link hands it to the desktop's default handler.
    connect(ui_->webSite, &QLabel::linkActivated, this, [](const QString& link) { QDesktopServices::openUrl(QUrl(link)); });
    ui_->updatesCheck->setChecked(core_.Settings().Snapshot()->updatesCheck);
    connect(ui_->updatesCheck, &QCheckBox::clicked, this, &CAboutDlg::OnUpdatesCheckClicked);
    connect(ui_->ok, &QPushButton::clicked, this, &QDialog::accept);
}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::OnUpdatesCheckClicked(bool checked) {
    // Copies the whole snapshot so that only updatesCheck differs. kApplyAndSave both applies the
    // change and stores it.
    Preferences changed = *core_.Settings().Snapshot();
    changed.updatesCheck = checked;
    core_.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    // Turning the box on also starts a check at once; turning it off starts none.
    if (checked) core_.StartUpdateCheck(false);
}

}  // namespace hbt

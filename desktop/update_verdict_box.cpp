/*
 * Turns an update check's verdict into dialogs. An out-of-date warning is always followed by
 * opening the download page. Otherwise a notice with a remembered answer appears: its Yes opens
 * the page, and its tick turns update checks off through the core's settings.
 */
#include "desktop/update_verdict_box.h"

#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include "core/hbt_core.h"
#include "desktop/message_box_ex.h"

namespace hbt {
namespace {

// The address comes from the network: only a web page is opened, never a
// local file or program that the shell would run.
void OpenDownloadPage(const std::string& address) {
    const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    // StrictMode refuses malformed text, and only the http and https schemes pass, so an address
    // with any other scheme is ignored.
    if (url.isValid() && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))) {
        QDesktopServices::openUrl(url);
    }
}

}  // namespace

void ShowUpdateVerdict(const UpdateVerdict& verdict, CHbtCore& core, SettingsStore& store, QWidget* owner) {
    if (verdict.outOfDate) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Harbinet"),
                        QStringLiteral("This version of Harbinet is out of date and no longer supported. "
                                       "Please update at ") +
                            QString::fromStdString(verdict.downloadAddress),
                        QMessageBox::Ok, owner);
        box.exec();
        OpenDownloadPage(verdict.downloadAddress);
        return;
    }
    CMessageBoxExDlg notice(store, UpdateNotice(), owner);
    if (notice.exec() == kAnswerYes) OpenDownloadPage(verdict.downloadAddress);
    // The tick counts whatever the answer was; the change is made to a copy of the current
    // snapshot, which is then applied and saved.
    if (notice.Checked()) {
        Preferences changed = *core.Settings().Snapshot();
        changed.updatesCheck = false;
        core.Settings().Apply(changed, PreferencesKeeper::kApplyAndSave);
    }
}

}  // namespace hbt

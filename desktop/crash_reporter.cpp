/*
 * Checks the arguments and builds the crash message from the dump path and the status word. It
 * then either prints the message to standard error or starts a Qt application, reveals a saved
 * dump in the file manager and shows a modal error box kept on top.
 */
#include "desktop/crash_reporter.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>

#include <iostream>
#include <string>

#include "text/text_conversion.h"
#include "desktop_model/crash_report_text.h"
#include "desktop/pictures.h"

namespace hbt {
namespace {

// Bounds the blocking bus call, so an unresponsive file manager holds back the message box for at
// most ten seconds.
constexpr int kFileManagerAnswerLimitMs = 10000;

// The desktop's file manager shows the folder with the file selected; where
// none answers on the session bus, the folder is opened.
void SelectInFileManager(const QString& path) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup ID, which is left empty here.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    const QDBusMessage answer = QDBusConnection::sessionBus().call(call, QDBus::Block, kFileManagerAnswerLimitMs);
    // A failed call, a timeout or a missing service all give a non-reply message; the fallback
    // then opens the folder that holds the file.
    if (answer.type() != QDBusMessage::ReplyMessage) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
    }
}

}  // namespace

int RunCrashReporter(int argc, char** argv, bool hasDisplay) {
    CrashDumpStatus status;
    // Needs exactly the program, the flag, the path and the status. A wrong count or an unparsable
    // status exits with 2.
    if (argc != 4 || !ParseCrashDumpStatus(argv[3], status)) {
        std::cerr << "usage: harbinet --crash-report PATH saved|not-created:ERROR|not-saved:ERROR\n";
        return 2;
    }
    const std::string path = argv[2];
    const std::wstring message = CrashReportMessage(path, status);
    // Decided before any QApplication exists, so no display connection is attempted.
    if (!hasDisplay) {
        std::cerr << WideToUtf8(message) << "\n";
        return 0;
    }
    QApplication application(argc, argv);
    QApplication::setWindowIcon(WindowIcon());
    // Only a saved dump has a file to select; other outcomes show just the box.
    if (status.outcome == CrashDumpOutcome::kSaved) SelectInFileManager(QString::fromStdString(path));
    QMessageBox box(QMessageBox::Critical, QString::fromStdWString(kCrashReporterTitle),
                    QString::fromStdWString(message), QMessageBox::Ok);
    // Kept above other windows and modal for the whole application.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    return 0;
}

}  // namespace hbt

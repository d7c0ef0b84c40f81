/*
 * Creates the Qt application and sets the organisation, application and desktop-file names that Qt
 * uses for settings locations and the desktop entry. It then runs the application object with the
 * arguments after the program name and the executable's absolute path.
 */
#include "desktop/desktop_main.h"

#include <QApplication>
#include <QFileInfo>

#include <string>
#include <vector>

#include "desktop/harbinet_app.h"
#include "desktop/pictures.h"

namespace hbt {

int RunDesktopProgram(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Corvant"));
    QApplication::setApplicationName(QStringLiteral("Harbinet"));
    QApplication::setDesktopFileName(QStringLiteral("harbinet"));
    QApplication::setWindowIcon(WindowIcon());
    // argv[0] is left out.
    std::vector<std::string> words(argv + 1, argv + argc);
    CHarbinetApp app(QFileInfo(QApplication::applicationFilePath()).absoluteFilePath().toStdString());
    return app.Run(words);
}

}  // namespace hbt

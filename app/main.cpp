// harbinet: the program. Without --headless it is the desktop program in the
// tray; with it, the core runs without windows and logs to standard output.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "core/hbt_core.h"
#include "platform/crash_handler.h"
#include "platform/journal_stream.h"
#include "desktop/crash_reporter.h"
#include "desktop/desktop_main.h"
#include "headless/headless_runner.h"
#include "product/version.h"
#include "product/version_line.h"

namespace {

// Before the application object and every other thread.
[[maybe_unused]] const bool crashHandlerInstalled = hbt::InstallCrashHandler(hbt::kFullVersion);

// Writes the usage text to the stream it is given: standard output when --help is asked for,
// standard error after an unknown argument.
void PrintUsage(std::ostream& out) {
    out << "usage: harbinet [showprefwnd] [showlogwnd]\n"
           "  Starts Harbinet in the tray; the words show the main dialog or the log window at once.\n"
           "  SIGINT/SIGTERM end it as Exit in its menu does, SIGHUP takes up a changed settings file.\n"
           "usage: harbinet --headless\n"
           "  Runs Harbinet without windows: log lines go to standard output, the preferences come\n"
           "  from the settings file, SIGINT/SIGTERM stop it, SIGUSR1 writes the statistics, SIGHUP\n"
           "  takes up a changed settings file.\n"
           "usage: harbinet --help | --version\n";
}

// --help and --version are answered before anything starts.
std::optional<int> AnswerHelpOrVersion(int argc, char** argv) {
    // Only a lone argument is answered here: with "--help showlogwnd", main's loop meets --help as
    // an unknown argument and returns 2.
    if (argc != 2) return std::nullopt;
    const std::string argument = argv[1];
    if (argument == "--help" || argument == "-h") {
        PrintUsage(std::cout);
        return 0;
    }
    if (argument == "--version") {
        std::cout << hbt::VersionLine("harbinet") << "\n";
        return 0;
    }
    return std::nullopt;
}

// Whether a window system is there to show the tray program on.
bool HasDisplay() {
    // Any one of the three variables set to a non-empty value is enough; one set to an empty
    // string counts as unset.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // This option is matched only as the first argument and is tested before --help. The crash
    // handler installed at start-up is removed before the reporter runs. The reporter is given
    // every argument and whether a display is present.
    if (argc > 1 && std::strcmp(argv[1], hbt::kCrashReportOption) == 0) {
        hbt::RemoveCrashHandler();
        return hbt::RunCrashReporter(argc, argv, HasDisplay());
    }
    if (const std::optional<int> answered = AnswerHelpOrVersion(argc, argv)) return *answered;
    bool headless = false;
    // A repeated --headless is harmless. The window words and "aut" are only accepted here and
    // stay in argv for RunDesktopProgram. Anything else ends the program with status 2.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--headless") {
            headless = true;
        } else if (argument != "aut" && argument != "showprefwnd" && argument != "showlogwnd") {
            std::cerr << "harbinet: unknown argument '" << argument << "'\n";
            PrintUsage(std::cerr);
            return 2;
        }
    }
    // This runs after the argument loop, so an unknown argument is reported even on a machine
    // without a display.
    if (!headless && !HasDisplay()) {
        std::cerr << "harbinet: no display to show the tray program on; run it with --headless\n";
        return 2;
    }
    if (!headless) return hbt::RunDesktopProgram(argc, argv);
    // Signals are blocked before the core is made, and threads started afterwards inherit the
    // blocked signal mask.
    hbt::HeadlessRunner::BlockSignals();
    hbt::CHbtCore core;
    // The runner writes log lines to standard output and is told whether that stream is the
    // journal.
    hbt::HeadlessRunner runner(std::cout, hbt::StreamIsJournal(STDOUT_FILENO));
    return runner.Run(core);
}

#pragma once
// DesktopSignals: what the desktop program does with the signals a session
// and its user send it. SIGINT and SIGTERM (a logout, `kill`) end it in order,
// as Exit in the tray menu does; SIGHUP takes up a settings file changed by an
// editor, as in the headless program. The handler only writes the signal's
// number into a pipe; the interface thread reads it in its event loop.
#include <functional>
#include <memory>

class QSocketNotifier;

namespace hbt {

class DesktopSignals {
public:
    // One object at a time: the handlers share one pipe.
    DesktopSignals(std::function<void()> stop, std::function<void()> takeUp);
    ~DesktopSignals();
    DesktopSignals(const DesktopSignals&) = delete;
    DesktopSignals& operator=(const DesktopSignals&) = delete;

private:
    void ReadSignals();

    std::function<void()> stop_;
    std::function<void()> takeUp_;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace hbt

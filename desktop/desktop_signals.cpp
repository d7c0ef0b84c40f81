/*
 * Installs handlers for SIGINT, SIGTERM and SIGHUP that each write the signal's number as one byte
 * into a self-pipe. A QSocketNotifier on the read end wakes the GUI event loop, where ReadSignals
 * calls takeUp_ for SIGHUP and stop_ for the others.
 */
#include "desktop/desktop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace hbt {
namespace {

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};
// File scope, since the signal handler reaches no object. Both ends are -1 while no object holds
// the pipe.
int signalPipe[2] = {-1, -1};

// Signal context: one write, errno left as it was.
void WriteSignalNumber(int signal) {
    const int savedErrno = errno;
    // The handled signal numbers each fit in one byte.
    const unsigned char number = static_cast<unsigned char>(signal);
    // The write end is nonblocking: if the pipe is full, the byte is dropped rather than the
    // handler blocking.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &number, 1);
    errno = savedErrno;
}

void SetHandlers(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by these signals resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : kHandledSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace

DesktopSignals::DesktopSignals(std::function<void()> stop, std::function<void()> takeUp)
    : stop_(std::move(stop)), takeUp_(std::move(takeUp)) {
    // Handlers, unlike a blocked mask, do not pass on to the programs we start.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        CLog(kLogError) << "Signals cannot be answered in order: " << std::strerror(errno);
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { ReadSignals(); });
    // Installed only after the pipe and notifier exist, so every caught signal reaches the event
    // loop.
    SetHandlers(WriteSignalNumber);
}

DesktopSignals::~DesktopSignals() {
    // If pipe2 failed, no handlers were installed and there is nothing to undo.
    if (!notifier_) return;
    // Defaults are restored before the descriptors close, so a late signal cannot write into a
    // closed or reused descriptor.
    SetHandlers(SIG_DFL);
    notifier_.reset();
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void DesktopSignals::ReadSignals() {
    unsigned char numbers[16];
    ssize_t count;
    // The nonblocking read returns -1 once the pipe is empty, which ends the loop. Each byte is
    // one delivered signal, so two SIGTERMs call stop_ twice.
    while ((count = ::read(signalPipe[0], numbers, sizeof numbers)) > 0) {
        for (ssize_t i = 0; i < count; ++i) {
            if (numbers[i] == SIGHUP) {
                takeUp_();
            } else {
                stop_();
            }
        }
    }
}

}  // namespace hbt

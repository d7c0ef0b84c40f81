/*
 * Serves and sends a one-line take-up request over an abstract Unix socket whose name comes from
 * the settings file's absolute path. The serving side checks the peer's uid, reads the request
 * line, runs takeUp and then writes its own pid. The asking side sends the request and reads that
 * pid line within a time limit. A failed connect means no program, and a missing or unparsable pid
 * means no answer.
 */
#include "platform/settings_take_up.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace hbt {

namespace {

constexpr char kRequest[] = "take-up\n";
// A client that connects and says nothing is given up on after this long.
constexpr int kRequestWaitMs = 2000;

// "Harbinet/settings/" and a hash of the file's absolute path: the name fits
// an abstract socket address whatever the path's length.
std::string EndpointName(const std::string& settingsPath) {
    // Made absolute and normalized so "a/../settings.ini" and its absolute form name the same
    // endpoint; symlinks are not resolved.
    const std::string path = std::filesystem::absolute(settingsPath).lexically_normal().string();
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : path) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char hex[17];
    // Always 16 hex digits, zero-padded, so the name has a fixed length.
    std::snprintf(hex, sizeof(hex), "%016llx", static_cast<unsigned long long>(hash));
    return std::string("Harbinet/settings/") + hex;
}

// Reads until a line end, the peer's end or the time limit; the text read.
std::string ReadLine(int fd, int waitMs) {
    std::string text;
    char buffer[64];
    // Stops at the first newline or once 256 bytes are in.
    while (text.find('\n') == std::string::npos && text.size() < 256) {
        pollfd ready{fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, waitMs);
        if (n < 0 && errno == EINTR) continue;
        // The wait applies to each poll, so an answer sent in several pieces can take longer than
        // waitMs in all.
        if (n <= 0) break;
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// A peer whose credentials are unknown is refused.
bool PeerMayAsk(const std::optional<ucred>& peer) { return peer && (peer->uid == ::getuid() || peer->uid == 0); }

}  // namespace

bool SettingsTakeUpEndpoint::Open(const std::string& settingsPath, std::function<void()> takeUp, std::string& error) {
    ListenError failure;
    if (!server_.Listen(UnixSocketName{EndpointName(settingsPath), true}, failure)) {
        error = failure.inUse ? "another program reads the same settings file" : failure.text;
        return false;
    }
    takeUp_ = std::move(takeUp);
    server_.Start([this](int fd, std::optional<ucred> peer) {
        Answer(fd, peer);
        ::close(fd);
    });
    return true;
}

void SettingsTakeUpEndpoint::Close() { server_.Stop(); }

void SettingsTakeUpEndpoint::Answer(int fd, const std::optional<ucred>& peer) {
    // The line read must equal the request exactly, newline included; any extra bytes in the same
    // read fail the match.
    if (!PeerMayAsk(peer) || ReadLine(fd, kRequestWaitMs) != kRequest) return;
    takeUp_();
    const std::string answer = std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const ssize_t n = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

TakeUpAnswer AskProgramToTakeUp(const std::string& settingsPath, std::chrono::milliseconds wait) {
    const int fd = ConnectUnixSocket(UnixSocketName{EndpointName(settingsPath), true});
    if (fd < 0) return {};
    TakeUpAnswer answer{TakeUpAnswer::Kind::kNoAnswer};
    if (::send(fd, kRequest, sizeof(kRequest) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(kRequest) - 1)) {
        const std::string line = ReadLine(fd, static_cast<int>(wait.count()));
        // A line without its newline is not trusted, so the answer stays kNoAnswer.
        const long pid = line.ends_with('\n') ? std::strtol(line.c_str(), nullptr, 10) : 0;
        if (pid > 0) answer = {TakeUpAnswer::Kind::kTakenUp, static_cast<pid_t>(pid)};
    }
    ::close(fd);
    return answer;
}

}  // namespace hbt

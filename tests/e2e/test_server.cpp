/*
 * Runs a small TCP server and client helpers for end-to-end tests, with sockets made inside a
 * named network namespace through RunInNamespace. Start binds and listens there, then one thread
 * runs AcceptLoop, which takes one connection at a time. For each, it records the peer text under
 * mutex_, wakes WaitForPeers through changed_, and answers by Serve according to answer_ before
 * accepting the next. ExchangeIn is the client side: it connects from a namespace, sends in pieces
 * and reads until the peer closes or 5 s pass in silence. RunProgramIn spawns a program under `ip
 * netns exec` with its standard output piped back and waits for it to exit.
 */
#include "tests/e2e/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <functional>

#include "tests/e2e/netns_pair.h"

// Passed to posix_spawnp so the spawned program inherits this process's environment.
extern char** environ;

namespace hbt::e2e {
namespace {

// Formats an IPv4 peer as address:port and any other family as [address]:port, reading it as IPv6;
// these are the strings WaitForPeers returns.
std::string PeerText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

// The numeric address and port as a socket address; its length.
socklen_t FillAddress(const std::string& address, uint16_t port, sockaddr_storage& a) {
    if (address.find(':') != std::string::npos) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
        return sizeof *in6;
    }
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    return sizeof *in;
}

// Everything that comes within 5 s of silence, until `done` says the bytes are whole.
std::string ReceiveUntil(int connection, const std::function<bool(const std::string&)>& done) {
    std::string received;
    char buffer[16384];
    // done is asked before every read, so a predicate already true on empty text returns at once
    // without reading anything.
    while (!done(received)) {
        pollfd r{connection, POLLIN, 0};
        // A poll timeout or error ends the read with whatever came so far; callers get those
        // bytes, not an error.
        if (poll(&r, 1, 5000) <= 0) break;
        const ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        // Zero means the peer closed and a negative value is a receive error; both end the read.
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return received;
}

std::string Lowered(std::string text) {
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A request is whole once its head has ended and its body after it, by its length or its last chunk.
bool IsWholeRequest(const std::string& received) {
    const std::size_t headEnd = received.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    // The head keeps its last CRLF, so every header line, the last included, is framed as
    // \r\n...\r\n for the searches below; lowering lets header names match in any case.
    const std::string head = Lowered(received.substr(0, headEnd + 2));
    if (head.find("\r\ntransfer-encoding: chunked\r\n") != std::string::npos) {
        // A chunked body is whole only once the bytes end with the zero-size last chunk and no
        // trailers.
        return received.ends_with("\r\n0\r\n\r\n");
    }
    const std::size_t length = head.find("\r\ncontent-length:");
    // 17 is the length of "\r\ncontent-length:", so stoul starts just after the colon and skips
    // the space: "Content-Length: 5" gives 5, and the request is whole at headEnd + 4 + 5 bytes.
    const std::size_t body = length == std::string::npos ? 0 : std::stoul(head.substr(length + 17));
    // Without a length header the body counts as 0, so the request is whole as soon as its head
    // ends.
    return received.size() >= headEnd + 4 + body;
}

// Loops because send may take fewer bytes than asked; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. False on any failed or zero send.
bool SendWhole(int connection, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = send(connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Stops and joins the accept thread before the members it uses are destroyed.
TcpTestServer::~TcpTestServer() { Stop(); }

bool TcpTestServer::Start(const std::string& netns, const std::string& address, uint16_t port) {
    sockaddr_storage a{};
    const socklen_t length = FillAddress(address, port, a);
    bool ok = false;
    // A socket belongs to the namespace it was made in, so only creation, bind and listen need to
    // run there.
    RunInNamespace(netns, [&] {
        fd_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        // SO_REUSEADDR lets a test rebind a port still held in TIME_WAIT by an earlier run.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // All three steps must succeed; when bind or listen fails, fd_ can still hold an open
        // socket, which Stop closes later.
        ok = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0 && listen(fd_, 128) == 0;
    });
    if (!ok) return false;
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // Reads back the bound port so port 0 reports the kernel's choice; sin_port and sin6_port
    // share an offset, so the IPv4 cast also reads an IPv6 port.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // running_ is set before the thread starts, or AcceptLoop would exit at once.
    running_ = true;
    thread_ = std::thread([this] { AcceptLoop(); });
    return true;
}

// Clearing running_ makes AcceptLoop leave within its 100 ms poll, but only between connections: a
// Serve in progress finishes first. The socket closes after the join, so the thread never polls a
// closed descriptor; a second call finds fd_ at -1.
void TcpTestServer::Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

void TcpTestServer::AcceptLoop() {
    while (running_) {
        pollfd p{fd_, POLLIN, 0};
        // The 100 ms timeout bounds how long Stop waits for the loop to notice running_.
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int c = accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (c < 0) continue;
        {
            // The peer is recorded and waiters woken before Serve, so WaitForPeers counts a
            // connection as soon as it is accepted, even if its answer takes seconds.
            std::lock_guard lock(mutex_);
            peers_.push_back(PeerText(peer));
        }
        changed_.notify_all();
        // Connections are served one after another on this thread; a second client waits in the
        // listen backlog until this one ends.
        Serve(c);
        close(c);
    }
}

void TcpTestServer::Serve(int connection) {
    switch (answer_) {
    case Answer::kShortPage: {
        // Read the request head (if any comes soon), then answer.
        pollfd r{connection, POLLIN, 0};
        char buffer[4096];
        // Waits up to 2 s for the first bytes and reads at most one buffer of them; the answer
        // goes out even if nothing came.
        if (poll(&r, 1, 2000) > 0) [[maybe_unused]] ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        SendWhole(connection, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
        return;
    }
    case Answer::kEchoRequest:
        EchoRequest(connection, false);
        return;
    case Answer::kEchoRequests:
        // Repeats until EchoRequest returns false: nothing received, a failed send.
        while (EchoRequest(connection, true)) {
        }
        return;
    case Answer::kEchoBytes: {
        std::size_t echoed = 0;
        // The predicate is also the echo step: each call sends only the bytes added since the
        // last, with echoed marking how far it has gone. The first call, on empty text, sends
        // nothing, and kEchoEnd is echoed before the read ends.
        ReceiveUntil(connection, [&](const std::string& received) {
            SendWhole(connection, received.substr(echoed));
            echoed = received.size();
            return received.ends_with(kEchoEnd);
        });
        return;
    }
    }
}

bool TcpTestServer::EchoRequest(int connection, bool keepAlive) {
    bool continued = false;
    const std::string request = ReceiveUntil(connection, [&](const std::string& received) {
        const std::size_t headEnd = received.find("\r\n\r\n");
        // Answers an Expect: 100-continue head so a client waiting for the go-ahead sends its
        // body; continued keeps later calls over the same head from sending it twice.
        if (!continued && headEnd != std::string::npos &&
            Lowered(received.substr(0, headEnd)).find("\r\nexpect: 100-continue") != std::string::npos) {
            continued = SendWhole(connection, "HTTP/1.1 100 Continue\r\n\r\n");
        }
        return IsWholeRequest(received);
    });
    // Nothing received means the client closed or stayed silent for 5 s, which also ends
    // kEchoRequests.
    if (request.empty()) return false;
    // Content-Length counts every byte read, head included; true comes back only for keep-alive
    // with a successful send.
    return SendWhole(connection, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(request.size()) +
                                     (keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + request) &&
           keepAlive;
}

std::string ExchangeIn(const std::string& netns, const std::string& address, uint16_t port, const std::string& bytes,
                       std::size_t pieceSize) {
    int fd = -1;
    RunInNamespace(netns, [&] {
        sockaddr_storage a{};
        const socklen_t length = FillAddress(address, port, a);
        fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A failed connect closes the socket here, so -1 is the only failure case left below.
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), length) != 0) {
            close(fd);
            fd = -1;
        }
    });
    // This text marks a failed connection, distinct from the empty answer left after a failed
    // send.
    if (fd < 0) return "(no connection)";
    const int on = 1;
    // Without Nagle's delay small pieces are not held back to be joined, so the server sees the
    // sends as split.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // pieceSize 0 means one piece; 10 bytes with pieceSize 4 go as 4, 4 and 2, since substr clips
    // the last.
    const std::size_t piece = pieceSize == 0 ? bytes.size() : pieceSize;
    bool sent = true;
    for (std::size_t at = 0; sent && at < bytes.size(); at += piece) sent = SendWhole(fd, bytes.substr(at, piece));
    std::string answer;
    // A predicate that is never true reads until the server closes or 5 s pass in silence.
    if (sent) answer = ReceiveUntil(fd, [](const std::string&) { return false; });
    close(fd);
    return answer;
}

// Returns a copy of all peers recorded so far, fewer than count when the wait timed out or more
// when extra connections came.
std::vector<std::string> TcpTestServer::WaitForPeers(std::size_t count, int seconds) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return peers_.size() >= count; });
    return peers_;
}

ProgramRun RunProgramIn(const std::string& netns, const std::vector<std::string>& argv,
                        const std::function<void(int pid)>& onStarted) {
    ProgramRun run;
    int out[2];
    // On pipe failure the default run, pid and exitCode both -1, is returned.
    if (pipe2(out, O_CLOEXEC) != 0) return run;
    std::vector<std::string> full = {"ip", "netns", "exec", netns};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // args point into the strings of full, so full must outlive the spawn call.
    for (auto& a : full) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 leaves fd 1 without close-on-exec, while both original pipe ends carry O_CLOEXEC and
    // close at exec; standard error stays shared with this process.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "ip", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must close, or read would never see end of file once the program
    // closes its own.
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return run;
    }
    run.pid = pid;
    // onStarted runs before any output is read, while the program may still be running.
    if (onStarted) onStarted(pid);
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.output.append(buffer, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal reports exit code -1.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace hbt::e2e

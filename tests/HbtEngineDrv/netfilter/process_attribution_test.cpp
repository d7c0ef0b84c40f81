// A held connect's process on real loopback sockets: the recorded connecting
// process where the record has the socket, the search of /proc where there is
// no record or it missed the socket. The record here is a test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>

#include "HbtEngineDrv/netfilter/process_attribution.h"

// posix_spawnp is handed this process's environment, so `sleep` is found through its PATH.
extern char** environ;

namespace hbt {
namespace {

// A connect record fed from a fixed map of socket cookies, so each case chooses which sockets the
// record knows.
class RecordedOwners : public ConnectOwners {
public:
    explicit RecordedOwners(std::map<uint64_t, ConnectOwner> recorded) : recorded_(std::move(recorded)) {}
    std::optional<ConnectOwner> Find(uint64_t socketCookie) override {
        const auto found = recorded_.find(socketCookie);
        if (found == recorded_.end()) return std::nullopt;
        // A cookie that is not in the map gives nullopt, which the attribution treats as a socket
        // the record missed.
        return found->second;
    }
    // Every connect here is the machine's own.
    std::optional<uint32_t> FindForwarded(const TcpFourTuple&) override { return std::nullopt; }

private:
    std::map<uint64_t, ConnectOwner> recorded_;
};

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// If getsockname fails, the returned address stays all zero.
sockaddr_in LocalAddress(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return a;
}

// If getsockopt fails, the cookie stays 0.
uint64_t CookieOf(int fd) {
    uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size);
    return cookie;
}

// readlink does not end the text with a null, so the string is cut to the returned length. A
// failure gives an empty path.
std::string ExecutableOf(pid_t pid) {
    char path[4096] = {};
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

// Another process, to stand for one that the record names.
class SleepingProcess {
public:
    SleepingProcess() {
        char sleep[] = "sleep";
        char seconds[] = "60";
        char* argv[] = {sleep, seconds, nullptr};
        // If the spawn fails, the pid is set to -1, which the test asserts against before any case
        // runs.
        if (posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    }
    ~SleepingProcess() {
        if (pid_ <= 0) return;
        // The process is killed and then waited for, so no zombie outlives the test.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

TEST(ProcessAttribution, RecordedProcessFirstAndProcSearchedWhereTheRecordHasNone) {
    Fd listener, client, accepted;
    listener.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(listen(listener.fd, 1), 0);
    // Binding to port 0 lets the kernel choose a free port, and getsockname reads it back for the
    // connect.
    to = LocalAddress(listener.fd);
    client.fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The tuple is seen from the client socket's side, with ports in host byte order.
    TcpFourTuple tuple;
    tuple.local = {127, 0, 0, 1};
    tuple.remote = {127, 0, 0, 1};
    tuple.localPort = ntohs(LocalAddress(client.fd).sin_port);
    tuple.remotePort = ntohs(to.sin_port);

    SleepingProcess other;
    ASSERT_GT(other.Pid(), 0);
    const std::string self = ExecutableOf(getpid());
    const uint64_t cookie = CookieOf(client.fd);
    struct Case {
        const char* what;
        std::optional<std::map<uint64_t, ConnectOwner>> recorded;
        uint32_t pid;
        std::string path;
    };
    // When a record names a process, that process wins over the /proc search even though this
    // process holds the socket. Pid 0 gives an empty path with no /proc fallback. A record holding
    // only another cookie falls back to /proc.
    const Case cases[] = {
        {"no record: /proc", std::nullopt, static_cast<uint32_t>(getpid()), self},
        {"recorded", std::map<uint64_t, ConnectOwner>{{cookie, {static_cast<uint32_t>(other.Pid()), 1}}},
         static_cast<uint32_t>(other.Pid()), ExecutableOf(other.Pid())},
        {"recorded as the kernel's", std::map<uint64_t, ConnectOwner>{{cookie, {0, 1}}}, 0, ""},
        {"missed by the record: /proc", std::map<uint64_t, ConnectOwner>{{cookie + 1, {1, 1}}},
         static_cast<uint32_t>(getpid()), self},
    };
    // Without this check, the recorded case could not be told apart from a /proc result.
    ASSERT_NE(ExecutableOf(other.Pid()), self);
    SockDiag diag;
    for (const Case& c : cases) {
        // Each case builds a new attribution over the same SockDiag, so one case's record does not
        // carry into the next.
        ProcessAttribution attribution(diag);
        // The first case installs no record at all, so only the /proc search can name the process.
        if (c.recorded) attribution.UseConnectOwners(std::make_unique<RecordedOwners>(*c.recorded));
        const ClassifyInfo info = attribution.DescribeConnect(tuple);
        EXPECT_EQ(info.processId, c.pid) << c.what;
        EXPECT_EQ(info.applicationPath, c.path) << c.what;
    }
}

}  // namespace
}  // namespace hbt

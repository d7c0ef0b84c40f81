// The eBPF recording of connecting processes, loaded for real (root; a
// machine that refuses it skips these with the reason): each connect is
// recorded under its socket's cookie with the process that connected and the
// socket's network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "HbtEngineDrv/netfilter/bpf_connect_owners.h"

namespace hbt {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

uint64_t CookieOf(int fd) {
    uint64_t cookie = 0;
    socklen_t size = sizeof cookie;
    getsockopt(fd, SOL_SOCKET, SO_COOKIE, &cookie, &size);
    return cookie;
}

// The calling thread's network namespace.
uint32_t OwnNamespace() {
    struct stat st{};
    stat("/proc/thread-self/ns/net", &st);
    return static_cast<uint32_t>(st.st_ino);
}

sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

class BpfConnectOwnersTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        owners_ = BpfConnectOwners::Load(error);
        if (!owners_) GTEST_SKIP() << "the eBPF program cannot be loaded here: " << error;
    }
    std::unique_ptr<BpfConnectOwners> owners_;
};

TEST_F(BpfConnectOwnersTest, ConnectsAreRecordedWithTheProcessThatConnected) {
    Fd listener;
    listener.fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = Loopback(0);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ASSERT_EQ(listen(listener.fd, 4), 0);
    socklen_t size = sizeof to;
    getsockname(listener.fd, reinterpret_cast<sockaddr*>(&to), &size);

    Fd own;
    own.fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(own.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const auto recorded = owners_->Find(CookieOf(own.fd));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(recorded->netns, OwnNamespace());

    // A socket this process holds but a child connects: the child is named.
    Fd shared;
    shared.fd = socket(AF_INET, SOCK_STREAM, 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(connect(shared.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : 1);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(status, 0);
    const auto byChild = owners_->Find(CookieOf(shared.fd));
    ASSERT_TRUE(byChild);
    EXPECT_EQ(byChild->pid, static_cast<uint32_t>(child));

    // Only connects: an accepted socket and one never connected are not recorded.
    Fd accepted;
    accepted.fd = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(accepted.fd, 0);
    EXPECT_FALSE(owners_->Find(CookieOf(accepted.fd)));
    EXPECT_FALSE(owners_->Find(CookieOf(listener.fd)));
}

TEST_F(BpfConnectOwnersTest, AConnectInAnotherNetworkNamespaceCarriesThatNamespace) {
    uint32_t inside = 0;
    uint64_t cookie = 0;
    std::string failure;
    // A namespace of the thread's own, with its loopback up, where nothing
    // listens: the connect is refused, but it was made.
    std::thread([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            failure = std::string("unshare: ") + strerror(errno);
            return;
        }
        inside = OwnNamespace();
        Fd control;
        control.fd = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        lo.ifr_flags = IFF_UP;
        if (ioctl(control.fd, SIOCSIFFLAGS, &lo) != 0) failure = std::string("lo up: ") + strerror(errno);
        Fd s;
        s.fd = socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in to = Loopback(1);
        connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        cookie = CookieOf(s.fd);
    }).join();
    ASSERT_EQ(failure, "");
    const auto recorded = owners_->Find(cookie);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->pid, static_cast<uint32_t>(getpid()));
    EXPECT_EQ(recorded->netns, inside);
    EXPECT_NE(inside, OwnNamespace());
}

}  // namespace
}  // namespace hbt

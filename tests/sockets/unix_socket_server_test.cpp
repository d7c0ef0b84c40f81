/*
 * Tests UnixSocketServer: listening at a name, handing each accepted client to a callback with its
 * peer credentials, taking over a stale socket file, refusing a second server at a live name, and
 * removing its file when it stops. Every test works in a fresh mkdtemp folder that TearDown
 * deletes. A server must Listen successfully before Start hands it the callback.
 */
#include "sockets/unix_socket_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>

namespace hbt {
namespace {

class UnixSocketServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // string literal.
        char folder[] = "/tmp/hbt-sockets-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/server.sock";
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // A socket file as a crashed server leaves it: bound, never unlinked, nobody listening.
    void LeaveStaleSocketFile() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, path_.c_str());
        // Binding creates the socket file at path_; closing without listen or unlink leaves a file
        // that nobody accepts on.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ::close(fd);
    }

    std::string folder_;
    std::string path_;
};

TEST_F(UnixSocketServerTest, StaleFileIsReplacedAndClientsArriveWithTheirCredentials) {
    LeaveStaleSocketFile();
    UnixSocketServer server;
    ListenError error;
    ASSERT_TRUE(server.Listen(UnixSocketName{path_, false, 0666}, error)) << error.text;
    // The 0666 given in the name is applied to the socket file's permission bits.
    EXPECT_EQ(std::filesystem::status(path_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0666));
    // The callback runs on the server's side, so the uid crosses back through a promise; -1 stands
    // for a client without credentials.
    std::promise<uid_t> peerUser;
    server.Start([&](int fd, std::optional<ucred> peer) {
        peerUser.set_value(peer ? peer->uid : static_cast<uid_t>(-1));
        ::close(fd);
    });
    const int client = ConnectUnixSocket(UnixSocketName{path_});
    ASSERT_GE(client, 0);
    // The client is this same process, so the reported peer uid must be our own.
    EXPECT_EQ(peerUser.get_future().get(), ::getuid());
    ::close(client);
    server.Stop();
    EXPECT_FALSE(std::filesystem::exists(path_)) << "the server removes its file";
}

TEST_F(UnixSocketServerTest, SecondServerAtALiveNameIsInUseAndLeavesTheFirstAlone) {
    // The same checks run twice, once for the plain path and once for a name built with the second
    // field set to true.
    for (const UnixSocketName& name : {UnixSocketName{path_}, UnixSocketName{"hbt-test/" + path_, true}}) {
        UnixSocketServer first;
        ListenError error;
        ASSERT_TRUE(first.Listen(name, error)) << error.text;
        first.Start([](int fd, std::optional<ucred>) { ::close(fd); });
        {
            UnixSocketServer second;
            // The second Listen must fail with inUse set and must not disturb the first server,
            // which still accepts afterwards.
            EXPECT_FALSE(second.Listen(name, error));
            EXPECT_TRUE(error.inUse) << name.name;
        }
        const int client = ConnectUnixSocket(name);
        EXPECT_GE(client, 0) << "the first still answers at " << name.name;
        if (client >= 0) ::close(client);
    }
    // Both servers are destroyed by now; errno is cleared first so that a stale ENOENT cannot pass
    // the check.
    errno = 0;
    EXPECT_EQ(ConnectUnixSocket(UnixSocketName{path_}), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace hbt

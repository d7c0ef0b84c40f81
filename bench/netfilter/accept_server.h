#pragma once
// A server that only accepts and closes, fast enough not to be what the
// connect benchmarks measure; its listener lives in the given namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "tests/e2e/netns_pair.h"

namespace hbt::bench {

class AcceptServer {
public:
    bool Start(const std::string& netns, const char* address = "192.0.2.1", uint16_t port = 80) {
        hbt::e2e::RunInNamespace(netns, [&] { fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address, &a.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4096) != 0) return false;
        thread_ = std::thread([this] {
            for (;;) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;  // the listener was shut down
                close(c);
            }
        });
        return true;
    }
    ~AcceptServer() {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }

private:
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace hbt::bench

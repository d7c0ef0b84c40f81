/*
 * Listening and connecting over Unix-domain stream sockets on Linux. AddressOf builds the address
 * that both ConnectUnixSocket and Listen use, so both sides agree on a name's bytes and length.
 * Listen prepares the socket and an eventfd. Start runs AcceptLoop on its own thread, which hands
 * accepted connections to the handler one at a time. Stop writes the eventfd, joins the thread and
 * closes both descriptors.
 */
#include "sockets/unix_socket_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace hbt {

namespace {

// Reads errno when called, so it must run before any other call can change it.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The address of `name`; 0 when it does not fit.
socklen_t AddressOf(const UnixSocketName& name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    const std::size_t first = name.abstract ? 1 : 0;  // an abstract name starts with a zero byte
    // sun_path is 108 bytes on Linux. That leaves room for a path of up to 107 characters plus its
    // terminating zero, or an abstract name of up to 106 after its leading zero byte.
    if (name.name.empty() || first + name.name.size() >= sizeof(address.sun_path)) return 0;
    std::memcpy(address.sun_path + first, name.name.data(), name.name.size());
    // The length counts a path's terminating zero but nothing past an abstract name. For example,
    // "/run/a" gives 2 + 7 = 9, and an abstract "a" gives 2 + 2 = 4.
    const std::size_t end = first + name.name.size() + (name.abstract ? 0 : 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + end);
}

std::optional<ucred> PeerCredentials(int fd) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
    return credentials;
}

}  // namespace

int ConnectUnixSocket(const UnixSocketName& name) {
    sockaddr_un address;
    const socklen_t length = AddressOf(name, address);
    if (length == 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // When socket fails, its -1 is returned as is. When connect fails, the descriptor is closed
    // but connect's errno is put back for the caller.
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) return fd;
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

UnixSocketServer::~UnixSocketServer() { Stop(); }

bool UnixSocketServer::Listen(const UnixSocketName& name, ListenError& error) {
    name_ = name;
    sockaddr_un address;
    const socklen_t length = AddressOf(name, address);
    if (length == 0) {
        error.text = "Socket name is empty or too long: " + name.name;
        return false;
    }
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (listenFd_ < 0 || wakeFd_ < 0) {
        error.text = Errno(listenFd_ < 0 ? "socket" : "eventfd");
        // Stop closes whichever descriptor was made; no thread is running yet.
        Stop();
        return false;
    }
    if (!name.abstract) {
        // The folder of a path under /run may not exist yet after a reboot.
        const std::string::size_type slash = name.name.rfind('/');
        // Only the last folder level is made, and mkdir's result is not looked at; a folder that
        // cannot be used surfaces as a bind error.
        if (slash != std::string::npos && slash > 0) ::mkdir(name.name.substr(0, slash).c_str(), 0755);
        // A successful probe connection means a live server owns the file. Otherwise the file is
        // taken as left over and unlinked so bind can create it again. Abstract names skip this
        // step and are caught by bind's EADDRINUSE.
        const int probe = ConnectUnixSocket(name);
        error.inUse = probe >= 0;
        if (error.inUse) ::close(probe);
        if (!error.inUse) ::unlink(name.name.c_str());
    }
    if (!error.inUse && ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        error.inUse = errno == EADDRINUSE;
        if (!error.inUse) error.text = Errno("bind " + name.name);
    }
    if (error.inUse || !error.text.empty()) {
        name_.abstract = true;  // the file, if any, is not ours to remove
        Stop();
        return false;
    }
    // bind creates the file under the process umask; chmod then sets the requested mode.
    if (!name.abstract) ::chmod(name.name.c_str(), name.fileMode);
    if (::listen(listenFd_, 8) != 0) {
        error.text = Errno("listen");
        Stop();
        return false;
    }
    return true;
}

void UnixSocketServer::Start(Handler handler) {
    handler_ = std::move(handler);
    // The thread uses this object, so Stop, which the destructor also runs, joins it before the
    // object goes away.
    thread_ = std::thread([this] { AcceptLoop(); });
}

void UnixSocketServer::Stop() {
    if (thread_.joinable()) {
        const uint64_t one = 1;
        // Makes the eventfd readable, which wakes the poll in AcceptLoop.
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof(one));
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        if (!name_.abstract) ::unlink(name_.name.c_str());
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    // Resetting both makes a second Stop do nothing, such as the destructor's Stop after an
    // explicit one.
    listenFd_ = wakeFd_ = -1;
}

void UnixSocketServer::AcceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake descriptor is checked first, so Stop ends the loop even while connections are
        // waiting.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        // The handler runs on this thread, so the next accept waits until it returns. A failed
        // accept is skipped.
        if (fd >= 0) handler_(fd, PeerCredentials(fd));
    }
}

}  // namespace hbt

/*
 * Implements the socket calls on POSIX descriptors: each handle is an int file descriptor widened
 * to SocketHandle, and addresses pass through ToNative and FromNative, so callers only ever see
 * SocketAddressSlot. Connect, send, recv and poll are repeated while a signal interrupts them with
 * EINTR, so no caller sees EINTR from them. New descriptors get SOCK_CLOEXEC and are not inherited
 * across exec. Failures leave errno for LastSocketError; CreateTcpSocket and ConnectSocket set
 * EAFNOSUPPORT themselves when the family has no native form.
 */
#include "platform/socket_calls.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/socket_address.h"

namespace hbt {
namespace {

// The socket options that read a connection's destination before NAT (from
// <linux/netfilter_ipv4.h> and <linux/netfilter_ipv6/ip6_tables.h>, whose
// kernel types clash with <netinet/in.h>).
constexpr int kSoOriginalDst = 80;
constexpr int kIp6tSoOriginalDst = 80;

// Handles here are only made from non-negative descriptors, so casting back gives the descriptor
// unchanged.
int Fd(SocketHandle handle) { return static_cast<int>(handle); }

// Shared by LocalAddress and PeerAddress: sockaddr_storage fits either family, and the length the
// kernel writes back tells FromNative how much of it is filled.
std::optional<SocketAddressSlot> ReadAddress(SocketHandle handle, bool peer) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    const int result = peer ? ::getpeername(Fd(handle), address, &length)
                            : ::getsockname(Fd(handle), address, &length);
    if (result != 0) return std::nullopt;
    return FromNative(address, length);
}

}  // namespace

// Maps the slot's family numbers to AF_INET or AF_INET6; an unknown family sets errno so that
// LastSocketError still explains the kInvalidSocket.
SocketHandle CreateTcpSocket(uint16_t family) {
    int nativeFamily = 0;
    if (family == kFamilyIpv4) {
        nativeFamily = AF_INET;
    } else if (family == kFamilyIpv6) {
        nativeFamily = AF_INET6;
    } else {
        errno = EAFNOSUPPORT;
        return kInvalidSocket;
    }
    const int fd = ::socket(nativeFamily, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

// Shutting down first ends the connection for every holder of the descriptor, not just this one;
// close's result goes back so the caller can report it.
int ShutdownAndClose(SocketHandle handle) {
    ::shutdown(Fd(handle), SHUT_RDWR);
    return ::close(Fd(handle));
}

void ShutdownBothWays(SocketHandle handle) { ::shutdown(Fd(handle), SHUT_RDWR); }

void ShutdownSending(SocketHandle handle) { ::shutdown(Fd(handle), SHUT_WR); }

// Fails without setting errno when the slot's family has no native form.
bool BindSocket(SocketHandle handle, const SocketAddressSlot& address) {
    const auto native = ToNative(address);
    if (!native) return false;
    // An IPv6 socket bound to every address takes IPv6 alone: IPv4 has sockets of its own.
    const int on = 1;
    // IPV6_V6ONLY must be set before bind to apply to the bound address.
    if (address.IsIpv6() && ::setsockopt(Fd(handle), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) return false;
    return ::bind(Fd(handle), native->get(), native->length) == 0;
}

bool AllowAddressReuse(SocketHandle handle) {
    const int on = 1;
    return ::setsockopt(Fd(handle), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

bool ListenSocket(SocketHandle handle, int backlog) { return ::listen(Fd(handle), backlog) == 0; }

bool ConnectSocket(SocketHandle handle, const SocketAddressSlot& address) {
    const auto native = ToNative(address);
    // Sets errno itself, so LastSocketError reports the unsupported family like any system
    // failure.
    if (!native) {
        errno = EAFNOSUPPORT;
        return false;
    }
    int result;
    do {
        result = ::connect(Fd(handle), native->get(), native->length);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The peer's address is written to a scratch buffer and dropped; PeerAddress reads it when it is
// needed.
SocketHandle AcceptSocket(SocketHandle listener) {
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    const int fd = ::accept4(Fd(listener), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd);
}

std::optional<SocketAddressSlot> LocalAddress(SocketHandle handle) { return ReadAddress(handle, false); }
std::optional<SocketAddressSlot> PeerAddress(SocketHandle handle) { return ReadAddress(handle, true); }

// The local address's family picks the IPv6 or IPv4 option, as the translation record is kept per
// protocol; a failed getsockopt gives nullopt.
std::optional<SocketAddressSlot> OriginalDestination(SocketHandle handle) {
    const std::optional<SocketAddressSlot> local = LocalAddress(handle);
    if (!local) return std::nullopt;
    sockaddr_storage storage{};
    socklen_t length = sizeof(storage);
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    const int result = local->IsIpv6() ? ::getsockopt(Fd(handle), SOL_IPV6, kIp6tSoOriginalDst, address, &length)
                                       : ::getsockopt(Fd(handle), SOL_IP, kSoOriginalDst, address, &length);
    if (result != 0) return std::nullopt;
    return FromNative(address, length);
}

long SendSome(SocketHandle handle, const void* data, std::size_t length) {
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a send to a closed peer into -1 with EPIPE instead of a SIGPIPE that
        // would end the process; SocketErrorText words EPIPE as a reset.
        sent = ::send(Fd(handle), data, length, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return static_cast<long>(sent);
}

namespace {

// Shared by ReceiveSome and PeekQueued, which differ only in the flags.
long Receive(SocketHandle handle, void* buffer, std::size_t length, int flags) {
    ssize_t received;
    do {
        received = ::recv(Fd(handle), buffer, length, flags);
    } while (received < 0 && errno == EINTR);
    // A clean close is no failure: leave no stale error behind for the caller to report.
    if (received == 0) errno = 0;
    return static_cast<long>(received);
}

}  // namespace

long ReceiveSome(SocketHandle handle, void* buffer, std::size_t length) { return Receive(handle, buffer, length, 0); }

long PeekQueued(SocketHandle handle, void* buffer, std::size_t length) {
    // MSG_PEEK leaves the bytes queued, and MSG_DONTWAIT makes an empty queue fail at once with
    // EAGAIN, which is kSocketWouldBlock.
    return Receive(handle, buffer, length, MSG_PEEK | MSG_DONTWAIT);
}

ReadableWait WaitReadable(SocketHandle handle, int milliseconds) {
    pollfd entry{Fd(handle), POLLIN, 0};
    int ready;
    do {
        // Any non-positive wait, negative ones included, becomes -1, which poll takes as no limit;
        // 250 waits at most a quarter second.
        ready = ::poll(&entry, 1, milliseconds > 0 ? milliseconds : -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return ReadableWait::kFailed;
    // poll also counts an error or hang-up as ready, so those give kReadable too and the next
    // receive reports them.
    return ready == 0 ? ReadableWait::kTimedOut : ReadableWait::kReadable;
}

bool WaitForSockets(SocketWait* waits, std::size_t count) {
    // Up to two entries live on the stack; only larger waits allocate.
    pollfd fds[2];
    std::vector<pollfd> many;
    pollfd* entries = fds;
    if (count > 2) {
        many.resize(count);
        entries = many.data();
    }
    for (std::size_t i = 0; i < count; ++i) {
        // POLLPRI asks for out-of-band data; POLLERR, POLLHUP and POLLNVAL come back without being
        // asked for.
        entries[i] = pollfd{Fd(waits[i].handle), POLLIN | POLLPRI, 0};
    }
    int ready;
    do {
        ready = ::poll(entries, count, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return false;
    // A hang-up with data still queued counts as readable only, so the data is read before the end
    // is seen; a hang-up with nothing queued marks the entry failed.
    for (std::size_t i = 0; i < count; ++i) {
        const short events = entries[i].revents;
        waits[i].readable = (events & POLLIN) != 0;
        // Out-of-band data counts as an exceptional condition, as it does for select().
        waits[i].failed = (events & (POLLPRI | POLLERR | POLLNVAL)) != 0 ||
                          ((events & POLLHUP) != 0 && !waits[i].readable);
    }
    return true;
}

}  // namespace hbt

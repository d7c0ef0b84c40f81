/*
 * Shapes the TCP segments the platform sends itself from the front held packet of a stream, and
 * sends each one on a raw IP socket opened for that segment alone. The socket carries one of the
 * engine's own packet marks.
 */
#include "HbtEngineDrv/netfilter/raw_segments.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "HbtEngineDrv/netfilter/packet_marks.h"

namespace hbt {

namespace {

// The same-direction stream is tried first. A packet taken from the other stream is reversed, so
// the reset always travels the way sameWay's packets do. A stream whose front packet fails to
// parse is skipped.
std::optional<RawSegment> ResetFrom(const HeldStream& sameWay, const HeldStream& otherWay) {
    for (const HeldStream* s : {&sameWay, &otherWay}) {
        if (s->Empty()) continue;
        const auto parsed = TcpPacket::Parse(s->Front().packet.data(), s->Front().packet.size());
        if (!parsed) continue;
        return ResetSegment(s == &sameWay ? *parsed : Reversed(*parsed));
    }
    return std::nullopt;
}

}  // namespace

std::optional<RawSegment> RemoteResetFor(const HeldStream& send, const HeldStream& receive) {
    return ResetFrom(send, receive);
}

std::optional<RawSegment> ApplicationResetFor(const HeldStream& send, const HeldStream& receive) {
    // Swapping the streams turns the reset around, towards the application.
    return ResetFrom(receive, send);
}

TcpPacket Following(const TcpPacket& h, std::size_t payloadLength) {
    TcpPacket next = h;
    // Wraps modulo 2^32 as TCP sequence numbers do: 0xFFFFFFF0 plus 32 bytes gives 0x10.
    next.sequence = h.sequence + static_cast<uint32_t>(payloadLength);
    next.payloadLength = 0;
    return next;
}

RawSegment ResetSegment(const TcpPacket& h) { return RawSegment{h, BuildSegment(h, kTcpRst | kTcpAck)}; }

std::optional<RawSegment> AnswerTo(const HeldPacket& outgoing, const std::vector<uint8_t>& payload) {
    const auto parsed = TcpPacket::Parse(outgoing.packet.data(), outgoing.packet.size());
    if (!parsed) return std::nullopt;
    return RawSegment{Reversed(*parsed), AnswerSegment(*parsed, payload.data(), payload.size())};
}

int SendRawSegment(const RawSegment& segment) {
    const TcpPacket& h = segment.header;
    // On Linux, IPPROTO_RAW makes the socket take the whole IP packet, header included, exactly as
    // bytes holds it.
    const int fd = socket(h.ipv6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd < 0) return errno;
    const uint32_t mark = segment.untracked ? kMarkOwnUntracked : kMarkOwnSocket;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (h.ipv6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_addr, h.destination.data(), 16);
        length = sizeof *in6;
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&address);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_addr, h.destination.data(), 4);
        length = sizeof *in;
    }
    int rc = 0;
    // If setsockopt fails, sendto is skipped. The errno of whichever call failed is kept and
    // returned after the socket is closed.
    if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0 ||
        sendto(fd, segment.bytes.data(), segment.bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), length) < 0) {
        rc = errno;
    }
    close(fd);
    return rc;
}

}  // namespace hbt

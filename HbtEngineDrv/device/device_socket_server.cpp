/*
 * Listens on a Unix-domain socket and, for each accepted connection, checks the peer's uid, opens
 * the in-process engine device, sends a success hello and hands the socket and device to a
 * DeviceSocketConnection kept in client_. A refused peer gets a hello carrying a status and is
 * disconnected. Stop stops accepting first, then stops and joins the current client.
 */
#include "HbtEngineDrv/device/device_socket_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "HbtEngineDrv/device/device_socket_connection.h"
#include "HbtEngineDrv/device/in_process_engine_device.h"
#include "engine_protocol/device_frame.h"
#include "engine_protocol/nfe_protocol.h"

namespace hbt {

namespace {

// A client that has just hung up may still be closing its device.
constexpr std::chrono::milliseconds kPreviousClientGrace{500};

// Loops until every byte is written, retrying on EINTR; MSG_NOSIGNAL keeps a vanished peer from
// raising SIGPIPE, and a failed or zero-length send gives false.
bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The send result is ignored because the socket is closed either way.
void Refuse(int fd, const DeviceHello& hello) {
    SendAll(fd, EncodeDeviceHello(hello));
    ::close(fd);
}

}  // namespace

DeviceSocketServer::DeviceSocketServer(NfeEngine& engine, DeviceSocketServerOptions options)
    : engine_(engine), options_(std::move(options)) {}

DeviceSocketServer::~DeviceSocketServer() { Stop(); }

bool DeviceSocketServer::Start(std::string& error) {
    // Anyone may connect; the peer's uid decides who may use the device.
    ListenError failure;
    // Mode 0666 lets any local user connect, so access rests on UserAllowed.
    if (!server_.Listen(UnixSocketName{options_.path, false, 0666}, failure)) {
        error = failure.inUse ? "Another engine already serves " + options_.path : failure.text;
        return false;
    }
    server_.Start([this](int fd, std::optional<ucred> peer) { Serve(fd, peer); });
    return true;
}

void DeviceSocketServer::Stop() {
    server_.Stop();
    if (client_) {
        client_->Stop();
        client_->Join();
        client_.reset();
    }
}

// A user who is not allowed learns nothing about the device's holder.
void DeviceSocketServer::Serve(int fd, const std::optional<ucred>& peer) {
    // A connection without peer credentials is refused like a uid that is not allowed.
    if (!peer || !UserAllowed(peer->uid)) {
        Refuse(fd, DeviceHello{kDeviceHelloMagic, kStatusAccessDenied});
        return;
    }
    std::unique_ptr<InProcessEngineDevice> device = InProcessEngineDevice::Open(engine_);
    // When the device is held by a client whose peer has hung up, waits up to 500 ms for that
    // client to finish, reaps it and tries opening once more.
    if (!device && client_ && client_->PeerHungUp() && client_->WaitFinished(kPreviousClientGrace)) {
        ReapClient();
        device = InProcessEngineDevice::Open(engine_);
    }
    if (!device) {
        // The sharing-violation hello names the current holder's pid and uid.
        Refuse(fd, DeviceHello{kDeviceHelloMagic, kStatusSharingViolation, static_cast<uint32_t>(holder_.pid),
                               static_cast<uint32_t>(holder_.uid)});
        return;
    }
    // Joins any finished previous client before client_ is replaced.
    ReapClient();
    // If the hello cannot be sent, the device is closed again so the next client can open it.
    if (!SendAll(fd, EncodeDeviceHello(DeviceHello{}))) {
        device->Close();
        ::close(fd);
        return;
    }
    // holder_ changes only once a client is actually accepted.
    holder_ = *peer;
    client_ = DeviceSocketConnection::Start(fd, std::move(device));
}

void DeviceSocketServer::ReapClient() {
    if (!client_) return;
    client_->Join();
    client_.reset();
}

bool DeviceSocketServer::UserAllowed(uid_t uid) const {
    return std::find(options_.allowedUids.begin(), options_.allowedUids.end(), uid) != options_.allowedUids.end();
}

}  // namespace hbt

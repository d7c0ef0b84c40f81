#pragma once
// DeviceSocketServer: the engine's control device on a Unix-domain socket.
// One client at a time holds the device: a peer whose uid is not allowed gets
// an access-denied hello, another allowed one a hello that names the holder,
// and both are disconnected.
#include <sys/socket.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sockets/unix_socket_server.h"

namespace hbt {

class NfeEngine;
class DeviceSocketConnection;

struct DeviceSocketServerOptions {
    std::string path;
    std::vector<uid_t> allowedUids;
};

class DeviceSocketServer {
public:
    DeviceSocketServer(NfeEngine& engine, DeviceSocketServerOptions options);
    ~DeviceSocketServer();
    DeviceSocketServer(const DeviceSocketServer&) = delete;
    DeviceSocketServer& operator=(const DeviceSocketServer&) = delete;

    // Binds the socket (replacing a stale one) and starts accepting.
    bool Start(std::string& error);
    // Stops accepting, removes the socket and drops the client (which stops the engine).
    void Stop();

private:
    void Serve(int fd, const std::optional<ucred>& peer);
    bool UserAllowed(uid_t uid) const;
    void ReapClient();

    NfeEngine& engine_;
    DeviceSocketServerOptions options_;
    UnixSocketServer server_;
    std::shared_ptr<DeviceSocketConnection> client_;  // server thread only
    ucred holder_{};                                  // client_'s process and user
};

}  // namespace hbt

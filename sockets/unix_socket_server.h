#pragma once
// Unix-domain stream sockets. UnixSocketServer accepts on a thread of its own
// and hands each connection, with its peer's credentials, to a handler: the
// engine's device and the program's settings take-up socket both listen
// through it, and their clients connect with ConnectUnixSocket.
#include <sys/socket.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace hbt {

// Where a server listens: a socket file, or a name in the abstract namespace
// (no file; gone with the last descriptor).
struct UnixSocketName {
    std::string name;
    bool abstract = false;
    mode_t fileMode = 0600;  // a socket file's permissions
};

// Why Listen failed: another server answers at the name, or a call's error.
struct ListenError {
    bool inUse = false;
    std::string text;
};

// Connects to the server at `name`: the descriptor, or -1 with errno set
// (ENOENT or ECONNREFUSED: nobody listens there).
int ConnectUnixSocket(const UnixSocketName& name);

class UnixSocketServer {
public:
    // Runs on the server's thread; owns `fd`. `peer` is empty when the system
    // could not say who connected.
    using Handler = std::function<void(int fd, std::optional<ucred> peer)>;

    UnixSocketServer() = default;
    ~UnixSocketServer();
    UnixSocketServer(const UnixSocketServer&) = delete;
    UnixSocketServer& operator=(const UnixSocketServer&) = delete;

    // Binds and listens. A socket file that nobody answers on is left over
    // from an earlier run and replaced; its folder is made when missing.
    bool Listen(const UnixSocketName& name, ListenError& error);
    // Starts accepting on the server's thread.
    void Start(Handler handler);
    // Stops accepting (a handler that runs finishes first), closes the socket
    // and removes its file.
    void Stop();

private:
    void AcceptLoop();

    UnixSocketName name_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    Handler handler_;
    std::thread thread_;
};

}  // namespace hbt

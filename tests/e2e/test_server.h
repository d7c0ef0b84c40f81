#pragma once
// TcpTestServer: a listening socket made inside a given network namespace
// that answers every connection with a short HTTP response, or echoes what it
// was sent, and records the peer address of each ("192.0.2.2:41234",
// "[2001:db8::2]:41234").
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hbt::e2e {

class TcpTestServer {
public:
    enum class Answer {
        kShortPage,    // "hello" in a short HTTP response, after the first bytes of the request
        kEchoRequest,  // the whole request, head and body (by its length or chunked), as a 200's body
        kEchoRequests,  // the same for every request on the connection, until the client closes
        kEchoBytes,    // every byte back as it comes, until the bytes end with kEchoEnd
    };
    static constexpr const char* kEchoEnd = "\xff\xff" "END";

    TcpTestServer() = default;
    explicit TcpTestServer(Answer answer) : answer_(answer) {}
    ~TcpTestServer();
    TcpTestServer(const TcpTestServer&) = delete;
    TcpTestServer& operator=(const TcpTestServer&) = delete;

    // `address` is numeric; port 0 picks a free one.
    bool Start(const std::string& netns, const std::string& address, uint16_t port);
    void Stop();
    uint16_t Port() const { return port_; }

    // Waits up to `seconds` for at least `count` connections.
    std::vector<std::string> WaitForPeers(std::size_t count, int seconds);

private:
    void AcceptLoop();
    void Serve(int connection);
    // Echoes one request; false when the connection has ended.
    bool EchoRequest(int connection, bool keepAlive);

    Answer answer_ = Answer::kShortPage;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> peers_;
};

// Runs a program to its end and keeps its standard output.
struct ProgramRun {
    int pid = -1;
    int exitCode = -1;
    std::string output;
};

// Starts `argv` inside the namespace (through `ip netns exec`, which execs the
// program in place, so the process id is the program's own). `onStarted`
// sees the process id while the program runs.
ProgramRun RunProgramIn(const std::string& netns, const std::vector<std::string>& argv,
                        const std::function<void(int pid)>& onStarted = {});

// Connects from inside the namespace to the numeric address and port, sends
// `bytes` (in sends of `pieceSize` bytes each, when given) and returns what
// comes back until the other side closes.
std::string ExchangeIn(const std::string& netns, const std::string& address, uint16_t port, const std::string& bytes,
                       std::size_t pieceSize = 0);

}  // namespace hbt::e2e

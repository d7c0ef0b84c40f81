/*
 * Runs loopback TCP servers for the HTTPS check tests, along with the handlers they run. The
 * constructor binds to a port the kernel picks and starts an accept thread. Each accepted socket
 * gets its own thread, which runs the handler with that socket and the server, and handlers report
 * what they read through RecordRequest. One mutex guards the socket, thread and request lists and
 * the released flag, and one condition variable wakes both WaitForRelease and WaitForConnections.
 * The destructor stops accepting first, then unblocks and joins the handler threads, and closes
 * the sockets only after that.
 */
#include "tests/https_check/test_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "platform/socket_address.h"

namespace hbt::test {

TestServer::TestServer(Handler handler, int family) : handler_(std::move(handler)), family_(family) {
    // Server writes to clients that already left must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
    listenFd_ = socket(family, SOCK_STREAM, 0);
    int yes = 1;
    // SO_REUSEADDR lets a new server bind while sockets from an earlier server still linger in
    // TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Value-initialising the storage leaves the port at zero, so bind picks any free port.
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(sockaddr_in);
    } else {
        // Any family other than AF_INET is treated as IPv6.
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(sockaddr_in6);
    }
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(listenFd_, 16) != 0) {
        throw std::runtime_error("test server cannot listen");
    }
    // Reads back the port the kernel chose; it comes in network byte order, hence ntohs.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&storage), &length);
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                    : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    // The thread starts last, once listenFd_ and port_ are set, because AcceptLoop reads the
    // listening socket.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
    stopping_ = true;
    // Joining first means no more entries reach handlers_ and clientFds_, so the loops below can
    // read them without racing the accept thread.
    acceptThread_.join();
    {
        std::lock_guard lock(mutex_);
        released_ = true;
        // shutdown makes blocked reads and writes in handlers return, and released_ ends
        // SilentHandler's wait, so every join below can finish.
        for (int fd : clientFds_) shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    for (std::thread& handler : handlers_) handler.join();
    // Descriptors are closed only after every handler has joined, so no handler can use a number
    // the kernel might hand out again.
    for (int fd : clientFds_) close(fd);
    close(listenFd_);
}

SocketAddressSlot TestServer::Address() const {
    if (family_ == AF_INET) return SocketAddressSlot::Ipv4({127, 0, 0, 1}, port_);
    std::array<uint8_t, 16> loopback{};
    // Byte 15 set to 1 with all other bytes zero gives ::1.
    loopback[15] = 1;
    return SocketAddressSlot::Ipv6(loopback, port_);
}

void TestServer::AcceptLoop() {
    while (!stopping_) {
        pollfd waiting{listenFd_, POLLIN, 0};
        // A 20 ms poll instead of a blocking accept keeps the loop checking stopping_; timeouts
        // and poll errors just go round again.
        if (poll(&waiting, 1, 20) <= 0) continue;
        const int fd = accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        clientFds_.push_back(fd);
        // The count rises and the notification goes out under the lock, so a WaitForConnections
        // caller cannot miss the change.
        ++connections_;
        handlers_.emplace_back([this, fd] { handler_(fd, *this); });
        changed_.notify_all();
    }
}

void TestServer::RecordRequest(const std::string& head) {
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
}

std::vector<std::string> TestServer::Requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestServer::Release() {
    {
        std::lock_guard lock(mutex_);
        released_ = true;
    }
    changed_.notify_all();
}

void TestServer::WaitForRelease() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return released_; });
}

bool TestServer::WaitForConnections(int n) {
    std::unique_lock lock(mutex_);
    // Returns false if fewer than n connections arrived within 5 seconds; the predicate is checked
    // before waiting, so n already reached returns true at once.
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return connections_ >= n; });
}

namespace {

int ServeOcsp(SSL* ssl, void* arg) {
    // arg is the vector MakeServerContext registered. It is copied into OPENSSL_malloc memory
    // because OpenSSL takes ownership of the buffer given to SSL_set_tlsext_status_ocsp_resp and
    // frees it.
    const auto* answer = static_cast<const std::vector<unsigned char>*>(arg);
    auto* copy = static_cast<unsigned char*>(OPENSSL_malloc(answer->size()));
    std::memcpy(copy, answer->data(), answer->size());
    SSL_set_tlsext_status_ocsp_resp(ssl, copy, static_cast<long>(answer->size()));
    return SSL_TLSEXT_ERR_OK;
}

std::string ReadTlsHead(SSL* ssl) {
    // Reads one byte at a time so nothing after the blank line is consumed; a closed or failed
    // connection ends the loop with whatever was read so far.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) head += c;
    return head;
}

void ServeTls(int fd, TestServer& server, SSL_CTX* context, const std::string& response,
              std::chrono::milliseconds replyDelay) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // When the handshake fails, nothing is recorded or sent.
    if (SSL_accept(ssl) == 1) {
        server.RecordRequest(ReadTlsHead(ssl));
        std::this_thread::sleep_for(replyDelay);
        SSL_write(ssl, response.data(), static_cast<int>(response.size()));
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // SHUT_WR sends end-of-stream at the TCP level, while the descriptor stays open until the
    // server's destructor closes it.
    shutdown(fd, SHUT_WR);
}

}  // namespace

SslCtxPtr MakeServerContext(const Credential& credential, const ServerTlsOptions& options) {
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    SSL_CTX_use_certificate(context.get(), credential.cert.get());
    SSL_CTX_use_PrivateKey(context.get(), credential.key.get());
    // 0 leaves OpenSSL's default maximum in place.
    if (options.maxVersion != 0) SSL_CTX_set_max_proto_version(context.get(), options.maxVersion);
    if (!options.cipherList.empty()) SSL_CTX_set_cipher_list(context.get(), options.cipherList.c_str());
    if (options.requestClientCertificate) {
        // With no verify callback, a client that sends no certificate fails the handshake.
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    if (!options.ocspAnswer.empty()) {
        // The vector is on the heap because OpenSSL keeps only a raw pointer as the callback
        // argument, and ServeOcsp copies from it on each handshake.
        auto* answer = new std::vector<unsigned char>(options.ocspAnswer);
        SSL_CTX_set_tlsext_status_cb(context.get(), ServeOcsp);
        SSL_CTX_set_tlsext_status_arg(context.get(), answer);
        // The answer lives as long as the context.
        return SslCtxPtr(context.get(), [context, answer](SSL_CTX*) mutable {
            context.reset();
            delete answer;
        });
    }
    return context;
}

std::string ReadPlainHead(int fd) {
    // Reads byte by byte like ReadTlsHead, so ProxyHandler can start TLS right after the CONNECT
    // head.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    return head;
}

TestServer::Handler HttpsHandler(SslCtxPtr context, std::string response, std::chrono::milliseconds replyDelay) {
    // The context, response and delay are copied into the handler, which keeps the context alive
    // for as long as the handler exists.
    return [context, response, replyDelay](int fd, TestServer& server) {
        ServeTls(fd, server, context.get(), response, replyDelay);
    };
}

TestServer::Handler PlainHttpHandler(std::string response) {
    return [response](int fd, TestServer&) {
        // A single recv takes whatever arrives first, up to 512 bytes, without waiting for a full
        // head.
        char buffer[512];
        recv(fd, buffer, sizeof(buffer), 0);  // the client hello, taken for a request
        send(fd, response.data(), response.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
    };
}

TestServer::Handler RecordingHttpHandler(std::string response) {
    return [response](int fd, TestServer& server) {
        server.RecordRequest(ReadPlainHead(fd));
        send(fd, response.data(), response.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
    };
}

TestServer::Handler CloseAfterClientHelloHandler() {
    return [](int fd, TestServer&) {
        unsigned char header[5];
        // The first 5 bytes form the TLS record header, and bytes 3 and 4 hold the big-endian body
        // length, so 0x01 0x00 gives 256. A short read returns early and leaves the socket to the
        // destructor.
        if (recv(fd, header, 5, MSG_WAITALL) != 5) return;
        std::vector<unsigned char> body((header[3] << 8) | header[4]);
        recv(fd, body.data(), body.size(), MSG_WAITALL);
        // Only the write side is closed, and no TLS bytes are ever sent back.
        shutdown(fd, SHUT_WR);
    };
}

TestServer::Handler SilentHandler() {
    return [](int fd, TestServer& server) {
        // Blocks until Release() is called or the server's destructor sets released_.
        server.WaitForRelease();
        shutdown(fd, SHUT_WR);
    };
}

TestServer::Handler ProxyHandler(std::string reply, SslCtxPtr context, std::string response) {
    return [reply, context, response](int fd, TestServer& server) {
        // ReadPlainHead stops exactly at the blank line, so the TLS ClientHello that follows is
        // still unread when ServeTls starts.
        server.RecordRequest(ReadPlainHead(fd));
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Without a context, the tunnel ends right after the reply.
        if (context) {
            ServeTls(fd, server, context.get(), response, std::chrono::milliseconds(0));
        } else {
            shutdown(fd, SHUT_WR);
        }
    };
}

std::string HttpReply(int status, const std::string& locationLine) {
    // The reason phrase is always "Status", whatever the code. For example, HttpReply(301,
    // "Location: /x") gives "HTTP/1.1 301 Status\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n".
    std::string reply = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    if (!locationLine.empty()) reply += locationLine + "\r\n";
    return reply + "Content-Length: 0\r\n\r\n";
}

std::string HttpOk(const std::string& body) {
    // HttpOk("hi") gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"; the length counts
    // bytes.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace hbt::test

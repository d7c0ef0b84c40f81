#pragma once
// CSslSocket: the small TLS client of the HTTPS availability check. It owns
// one TCP socket; the caller connects it, may talk to a proxy on the raw
// handle, then runs the handshake with the server name, verifies the
// certificate as a separate step and exchanges application data in records.
// One thread uses an object; Shutdown() may come from another thread to end
// a blocked read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace hbt {

class CSslSocket {
public:
    CSslSocket();
    ~CSslSocket();
    CSslSocket(const CSslSocket&) = delete;
    CSslSocket& operator=(const CSslSocket&) = delete;

    // Opens a TCP socket of the family (AF_INET or AF_INET6) and prepares the
    // TLS client. False when the object was already closed or on failure.
    bool Create(int addressFamily);
    // The socket for the caller's own connect; -1 when there is none.
    int Handle() const;
    bool IsClosed() const;
    // Time limit of each send and receive (and of connect) on the socket, so
    // a check of a silent server ends on its own; 0 means none.
    void SetIoTimeout(unsigned milliseconds);

    // Raw traffic before TLS (proxy CONNECT). SendRaw sends everything or
    // returns false; ReceiveRaw returns the bytes read, 0 at end, -1 on error.
    bool SendRaw(const void* data, std::size_t length);
    long ReceiveRaw(void* buffer, std::size_t length);

    // Client handshake with the host as server name (none when empty). On
    // failure `failure` says why in words: "the server answered without TLS",
    // "no common cipher suite", a socket failure, with OpenSSL's reason after
    // it where it adds something.
    bool Handshake(const std::string& host, std::string& failure);
    // Chain to the system trust store for server authentication, the host
    // name, and a stapled OCSP answer when the server sent one. An empty host
    // passes without a check. On failure reason holds a short description.
    bool VerifyCertificate(const std::string& host, std::string* reason = nullptr);

    // Sends at most one record of the data; returns the bytes taken, 0 for
    // length 0, -1 on failure.
    long Send(const void* data, std::size_t length);
    // Bytes delivered, 0 when the server ended the TLS connection, -1 on failure.
    long Receive(void* buffer, std::size_t length);
    // Exactly length bytes, tolerating one empty read in a row.
    bool ReceiveExact(void* buffer, std::size_t length);
    // Sends the close notification when no read is in progress, then shuts
    // the connection down so a blocked read returns. -1 when already closed.
    int Shutdown();

    // What the last successful handshake agreed on, as wire codes (0x0303
    // TLS 1.2; the suite's two bytes); 0 before one.
    uint16_t NegotiatedVersion() const;
    uint16_t NegotiatedCipherSuite() const;

    // Frees what the TLS library keeps for the calling thread. A thread that
    // is done with TLS calls it before it reports its work done, so that a
    // process ending right after holds nothing of it half torn down.
    static void ReleaseThreadState();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hbt

// Programs other than browsers, through the engine and the program: any
// method, header names in any case, HTTP/1.0 without Host, and other
// protocols on an HTTP port. In Best-Effort Mode, against a host without
// HTTPS, Harbinet is invisible: each request reaches the server byte for byte.
#include <string>
#include <vector>

#include "tests/e2e/program_e2e_fixture.h"

namespace hbt::e2e {
namespace {

// The echo server answers on the address without HTTPS, on a monitored port.
constexpr const char* kEchoAddress = "2001:db8::1";
constexpr uint16_t kHttpPort = 8080;
// Where the raw echo listens: something else on a monitored port.
constexpr const char* kRawAddress = "192.0.2.1";
// An echo that keeps its connections open for the next request.
constexpr uint16_t kKeptAlivePort = 8081;

struct Row {
    const char* name;
    std::string bytes;
};

std::vector<Row> Requests() {
    const std::string json = R"({"name":"item","count":2})";
    const std::string xml = R"(<?xml version="1.0"?><propfind xmlns="DAV:"><allprop/></propfind>)";
    return {
        {"PATCH with a JSON body", "PATCH /api/item HTTP/1.1\r\nHost: plain.e2e.test:8080\r\nContent-Type: "
                                   "application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json},
        {"PROPFIND", "PROPFIND /dav/ HTTP/1.1\r\nHost: plain.e2e.test:8080\r\nDepth: 1\r\nContent-Length: " +
                         std::to_string(xml.size()) + "\r\n\r\n" + xml},
        {"lower-case host", "GET /lower HTTP/1.1\r\nhost: plain.e2e.test:8080\r\naccept: */*\r\n\r\n"},
        {"no blank after the colon", "GET /tight HTTP/1.1\r\nHost:plain.e2e.test:8080\r\n\r\n"},
        {"HTTP/1.0 without Host", "GET /old HTTP/1.0\r\nUser-Agent: firmware/1\r\n\r\n"},
        {"chunked upload", "POST /up HTTP/1.1\r\nHost: plain.e2e.test:8080\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "4\r\nabcd\r\n0\r\n\r\n"},
    };
}

std::vector<Row> OtherProtocols() {
    return {
        {"TLS hello", std::string("\x16\x03\x01\x00\x2f\x01\x00\x00\x2b\x03\x03", 11) + std::string(32, 'r') +
                          TcpTestServer::kEchoEnd},
        {"HTTP/2 preface", std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + TcpTestServer::kEchoEnd},
    };
}

class EveryRequestE2e : public ProgramE2e {
protected:
    void SetUp() override {
        ProgramE2e::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(echo_.Start(net_.Server(), kEchoAddress, kHttpPort));
        ASSERT_TRUE(rawEcho_.Start(net_.Server(), kRawAddress, kHttpPort));
        ASSERT_TRUE(keptAliveEcho_.Start(net_.Server(), kEchoAddress, kKeptAlivePort));
    }

    std::string Send(const char* address, const std::string& bytes) {
        return ExchangeIn(net_.Client(), address, kHttpPort, bytes);
    }

    TcpTestServer echo_{TcpTestServer::Answer::kEchoRequest};
    TcpTestServer rawEcho_{TcpTestServer::Answer::kEchoBytes};
    TcpTestServer keptAliveEcho_{TcpTestServer::Answer::kEchoRequests};
};

TEST_F(EveryRequestE2e, BestEffortPassesEveryRequestAndProtocolUnchanged) {
    StartProgram();
    for (const Row& row : Requests()) {
        EXPECT_EQ(Send(kEchoAddress, row.bytes), "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                     std::to_string(row.bytes.size()) +
                                                     "\r\nConnection: close\r\n\r\n" + row.bytes)
            << row.name << Output();
    }
    for (const Row& row : OtherProtocols()) EXPECT_EQ(Send(kRawAddress, row.bytes), row.bytes) << row.name << Output();

    // A REST client: curl's PATCH reaches the server, and a host with HTTPS gets the 307, which keeps the method.
    const ProgramRun patch = Curl({"--resolve", "plain.e2e.test:8080:[2001:db8::1]", "-X", "PATCH", "--data-binary",
                                   "{\"a\":1}", "http://plain.e2e.test:8080/api/item"});
    EXPECT_NE(patch.output.find("PATCH /api/item HTTP/1.1\r\n"), std::string::npos) << patch.output << Output();
    EXPECT_TRUE(patch.output.ends_with("\r\n\r\n{\"a\":1}")) << patch.output;
    EXPECT_EQ(Curl({"-X", "PATCH", "--data-binary", "{\"a\":1}", "-o", "/dev/null", "-w",
                    "%{http_code} %{redirect_url}", "http://secure.e2e.test/api/item"})
                  .output,
              "307 https://secure.e2e.test/api/item")
        << Output();

    EXPECT_TRUE(WaitForOutput("[2001:db8::1]:8080 bypassed for [2001:db8::1] (HTTPS is not available for this host)"))
        << Output();
    EXPECT_TRUE(WaitForOutput("192.0.2.1:8080 not HTTP, passed (a TLS handshake)")) << Output();
    // One line a minute for the same application and destination.
    EXPECT_EQ(Count(ReadFile(dir_ + "/harbinet.out"), " not HTTP, "), 1u) << Output();
}

TEST_F(EveryRequestE2e, StrictModeBlocksEveryRequestAndClosesOtherProtocols) {
    SetPreference("allowInsecureIfNoHttps", "0");
    StartProgram();
    for (const Row& row : Requests()) {
        const std::string answer = Send(kEchoAddress, row.bytes);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403 Forbidden\r\n")) << row.name << answer << Output();
        EXPECT_NE(answer.find("Non-secure HTTP Connection Blocked by  Harbinet"), std::string::npos) << row.name;
    }
    for (const Row& row : OtherProtocols()) EXPECT_EQ(Send(kRawAddress, row.bytes), "") << row.name << Output();
    EXPECT_TRUE(echo_.WaitForPeers(1, 0).empty());
    EXPECT_TRUE(rawEcho_.WaitForPeers(1, 0).empty());
    EXPECT_TRUE(WaitForOutput("Request user action for [2001:db8::1]")) << Output();
    EXPECT_TRUE(WaitForOutput("192.0.2.1:8080 not HTTP, closed (a TLS handshake)")) << Output();

    // A request that cannot be decided is answered, never closed in silence.
    const std::string refused = Send(kEchoAddress, "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n");
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 400 Bad Request\r\n")) << refused << Output();
}

// What programs sent before the reader changed, and what has to keep working.
TEST_F(EveryRequestE2e, WhatWorkedBeforeStillWorks) {
    StartProgram();
    const std::string upload = dir_ + "/upload";
    {
        std::ofstream file(upload, std::ios::binary);
        for (int i = 0; i < (2 << 20); ++i) file.put(static_cast<char>('a' + i % 26));
    }
    const std::string url = "http://plain.e2e.test:8081/";
    const std::vector<std::string> resolve = {"--resolve", "plain.e2e.test:8081:[2001:db8::1]"};
    auto curl = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), resolve.begin(), resolve.end());
        return Curl(arguments).output;
    };

    // 2 MiB: curl asks to continue first; the echo answers it.
    const std::string posted = curl({"--data-binary", "@" + upload, url + "post"});
    EXPECT_NE(posted.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << posted.substr(0, 300) << Output();
    EXPECT_TRUE(posted.ends_with(ReadFile(upload))) << posted.size();

    const std::string chunked = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + upload, url + "c"});
    EXPECT_NE(chunked.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << chunked.substr(0, 300);
    EXPECT_TRUE(chunked.ends_with("\r\n0\r\n\r\n")) << chunked.size();

    EXPECT_EQ(curl({"-o", "/dev/null", "-o", "/dev/null", "-w", "%{num_connects} ", url + "1", url + "2"}), "1 0 ")
        << Output();

    const std::string cookie = "Cookie: session=" + std::string(8192, 'c');
    EXPECT_NE(curl({"-H", cookie, url + "cookie"}).find("\r\n" + cookie + "\r\n"), std::string::npos) << Output();

    const std::string head = "GET /pieces HTTP/1.1\r\nHost: plain.e2e.test:8080\r\nUser-Agent: slow/1\r\n\r\n";
    EXPECT_EQ(ExchangeIn(net_.Client(), kEchoAddress, kHttpPort, head, 7),
              "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(head.size()) + "\r\nConnection: close\r\n\r\n" +
                  head)
        << Output();

    EXPECT_EQ(Curl({"-d", "x=1", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}",
                    "http://secure.e2e.test/form"})
                  .output,
              "307 https://secure.e2e.test/form")
        << Output();
}

}  // namespace
}  // namespace hbt::e2e

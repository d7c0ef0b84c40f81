/*
 * Drives CHttpsChecker end to end against in-process TestServer instances that act as HTTPS sites,
 * proxies, silent peers or plain HTTP servers. Each test builds a checker through MakeChecker,
 * runs Check through CheckAt, and reads the messages, availability and cache entries it leaves. A
 * check answers its caller once the certificate step is settled and finishes the GET / step in the
 * background. Tests therefore poll the cache with WaitForCachedText or WaitForStamp and call
 * WaitForRunningChecks before asserting on final state. The fixture clock now_ is moved by hand to
 * age cached answers, and the shared log queue is drained and read to check what users are told.
 */
#include "https_check/https_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "https_check/https_cache_file.h"
#include "log/log_queue.h"
#include "log/log_settings.h"
#include "platform/socket_address.h"
#include "rules/preferences.h"
#include "tests/https_check/checker_fixture.h"
#include "tests/https_check/test_server.h"

namespace hbt {
namespace {

using test::HttpReply;
using test::MakeServerContext;
using test::SharedPki;
using test::TestServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr const char* kHost = "site.example";
constexpr const char* kWwwHost = "www.site.example";

// Preferences shared by every check here, with allowInsecureIfNoHttps set; they are built once on
// first call and returned by reference, so every Check gets the same object.
const Preferences& BestEffort() {
    static const Preferences preferences = [] {
        Preferences p;
        p.allowInsecureIfNoHttps = true;
        return p;
    }();
    return preferences;
}

class HttpsCheckerTest : public test::CheckerFixture {
protected:
    // Drains records left in the shared log queue before the fixture starts, so the log assertions
    // see only this test's records. A no-op receiver is registered and the screen level is set to
    // 3 for the test's duration.
    void SetUp() override {
        LogQueue::Instance().TakeAll();
        SetScreenLogLevel(3);
        LogQueue::Instance().RegisterReceiver([] {});
        CheckerFixture::SetUp();
    }
    // Undoes SetUp in reverse order: the fixture is torn down first, then the receiver is dropped,
    // leftover records are drained and the screen level is set back to 2, so the next test starts
    // with an empty queue.
    void TearDown() override {
        CheckerFixture::TearDown();
        LogQueue::Instance().ClearReceiver();
        LogQueue::Instance().TakeAll();
        SetScreenLogLevel(2);
    }

    // Step limits generous enough for a loaded machine; the silent-server
    // test shortens them to wait less.
    CHttpsChecker& MakeChecker(uint16_t httpsPort, HostResolver resolver = nullptr, uint64_t stepTimeoutMs = 3000) {
        // Both the best-effort and strict step limits get the same value, so timing does not
        // depend on which preferences a check uses.
        HttpsCheckerOptions options;
        options.bestEffortStepTimeoutMs = stepTimeoutMs;
        options.strictStepTimeoutMs = stepTimeoutMs;
        options.httpsPort = httpsPort;
        options.resolver = std::move(resolver);
        return CreateChecker(std::move(options));
    }

    // Runs one check of host (requested as itself unless given) against address.
    HttpsCheckResult CheckAt(const SocketAddressSlot& address, const std::string& checked,
                             const std::string& requested = "", bool viaProxy = false, bool* fromCache = nullptr) {
        // requested falls back to checked, so most tests key the cache as host/host. The last
        // argument false keeps the given address; the tests that exercise the resolver pass true
        // there instead.
        HttpsCheckResult result;
        const bool cached = checker_->Check(result, checked, requested.empty() ? checked : requested, address,
                                            "/usr/bin/browser", 42, viaProxy, BestEffort(), false);
        // Check's return value tells whether the answer came from the cache; it is reported only
        // when the caller asks for it.
        if (fromCache) *fromCache = cached;
        return result;
    }

    static std::vector<std::string> Texts(const HttpsCheckResult& result) {
        std::vector<std::string> texts;
        for (const CheckMessage& m : result.messages) texts.push_back(m.text);
        return texts;
    }

    // Waits until the cache holds an entry for the key whose last message contains text.
    bool WaitForCachedText(const std::string& checked, const std::string& requested, const std::string& text) {
        // Polls every 50 ms, up to 600 times. Matching the last message lets a test wait for the
        // background GET / step to reach the cache, not merely for the first, shorter answer.
        for (int turn = 0; turn < 600; ++turn) {  // up to 30 s
            HttpsCheckResult cached;
            if (checker_->LookupCache(cached, checked, requested) && !cached.messages.empty() &&
                cached.messages.back().text.find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Waits until the host's cached answer carries the given time stamp.
    bool WaitForStamp(const std::string& host, int64_t time) {
        for (int turn = 0; turn < 600; ++turn) {  // up to 30 s
            HttpsCheckResult cached;
            // Used after now_ is moved: an entry stamped with the new time can only come from the
            // refresh check started at that time.
            if (checker_->LookupCache(cached, host, host) && cached.checkTime == time) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

};

// The caller has its answer once the certificate is verified (or the whole
// check, when the last step was over by then); the GET / step ends in the
// background and its answer is kept for later requests.
TEST_F(HttpsCheckerTest, ValidServerIsAvailableWithEveryStepListed) {
    TestServer server(test::HttpsHandler(MakeServerContext(SharedPki().Issue({.names = {kHost}})), HttpReply(200)));
    MakeChecker(server.Port());
    bool fromCache = true;
    // fromCache starts true, so the assertion below proves that Check cleared it for a first
    // request.
    const HttpsCheckResult result = CheckAt(server.Address(), kHost, "", false, &fromCache);
    EXPECT_FALSE(fromCache);
    EXPECT_TRUE(result.available);
    const std::string address = "127.0.0.1:" + std::to_string(server.Port());
    std::vector<std::string> texts = Texts(result);
    // Whether the GET / step's message reached the caller's answer depends on timing. A fourth
    // message is therefore checked only when present, and the first three are compared after
    // cutting the list to three.
    if (texts.size() == 4) {
        EXPECT_EQ(texts.back(), "no HTTP deadloop detected");
    }
    texts.resize(3);
    EXPECT_THAT(texts, ElementsAre("Connection to " + address + " established", "SSL handshake succeeded",
                                   "Check SSL certificate succeeded"));
    for (const CheckMessage& m : result.messages) EXPECT_TRUE(m.final && m.ok) << m.text;
    // The answer is stamped with the fixture clock, not with wall time.
    EXPECT_EQ(result.checkTime, now_.load());

    // The cached copy is complete only once the background step writes its last message;
    // WaitForRunningChecks then lets the worker finish before LookupCache is trusted.
    ASSERT_TRUE(WaitForCachedText(kHost, kHost, "no HTTP deadloop detected"));
    checker_->WaitForRunningChecks();
    HttpsCheckResult cached;
    ASSERT_TRUE(checker_->LookupCache(cached, kHost, kHost));
    EXPECT_TRUE(cached.available);
    EXPECT_THAT(Texts(cached), ElementsAre("Connection to " + address + " established", "SSL handshake succeeded",
                                           "Check SSL certificate succeeded", "no HTTP deadloop detected"));
    // Exactly one request reached the server, so the caller's answer and the cached one come from
    // a single check.
    EXPECT_THAT(server.Requests(), ElementsAre("GET / HTTP/1.1\r\nHost: site.example\r\n\r\n"));

    std::vector<std::wstring> lines;
    // Only verbose records are compared; for this host the log carries exactly a start line and a
    // result line.
    for (const LogRecord& record : LogQueue::Instance().TakeAll()) {
        if (record.level == kLogVerbose) lines.push_back(record.message);
    }
    EXPECT_THAT(lines, ElementsAre(L"site.example - checking HTTPS availability.", L"site.example - HTTPS is available"));
}

// One parameter row: the server to start, the checked and requested names that key the cache, and
// the availability and last message the completed check must leave.
struct OutcomeCase {
    const char* name;
    std::function<TestServer::Handler()> handler;
    const char* checked;
    const char* requested;
    bool available;
    std::string lastText;
};

class HttpsCheckerOutcomeTest : public HttpsCheckerTest, public ::testing::WithParamInterface<OutcomeCase> {};

// The whole answer, with its last message, is what later requests find in
// the cache. A check whose certificate passed has answered its caller yes
// before the GET / step; a redirect back to plain http found there stops the
// next 307.
TEST_P(HttpsCheckerOutcomeTest, LastMessageTellsTheOutcome) {
    const OutcomeCase& c = GetParam();
    TestServer server(c.handler());
    MakeChecker(server.Port());
    const HttpsCheckResult first = CheckAt(server.Address(), c.checked, c.requested);
    ASSERT_FALSE(first.messages.empty());
    // If the certificate step passed before the caller's answer was sent, the caller was told yes
    // even when the later GET / step turns the result to no. The expected first availability is
    // widened for that case, and the last message is checked only otherwise.
    const bool certificatePassed = first.messages.back().text == "Check SSL certificate succeeded";
    EXPECT_EQ(first.available, c.available || certificatePassed);
    if (!certificatePassed) {
        EXPECT_EQ(first.messages.back().text, c.lastText);
    }

    ASSERT_TRUE(WaitForCachedText(c.checked, c.requested, c.lastText));
    checker_->WaitForRunningChecks();
    bool fromCache = false;
    // The second request must come from the cache and carry the completed check's verdict, marked
    // final, with ok equal to availability.
    const HttpsCheckResult later = CheckAt(server.Address(), c.checked, c.requested, false, &fromCache);
    EXPECT_TRUE(fromCache);
    EXPECT_EQ(later.available, c.available);
    EXPECT_EQ(later.messages.back().text, c.lastText);
    EXPECT_TRUE(later.messages.back().final);
    EXPECT_EQ(later.messages.back().ok, c.available);
}

// Issues a certificate from the shared test PKI as requested and returns a handler that completes
// the TLS handshake and then sends reply.
TestServer::Handler Serving(test::CertificateRequest request, std::string reply) {
    return test::HttpsHandler(MakeServerContext(SharedPki().Issue(request)), std::move(reply));
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, HttpsCheckerOutcomeTest,
    ::testing::Values(
        OutcomeCase{"SelfSigned", [] { return Serving({.names = {kHost}, .selfSigned = true}, HttpReply(200)); },
                    kHost, kHost, false, "Check SSL certificate failed (self-signed certificate)"},
        OutcomeCase{"Expired",
                    [] { return Serving({.names = {kHost}, .notBeforeOffset = -9000, .notAfterOffset = -10}, HttpReply(200)); },
                    kHost, kHost, false, "Check SSL certificate failed (certificate has expired)"},
        OutcomeCase{"WrongName", [] { return Serving({.names = {"other.example"}}, HttpReply(200)); }, kHost, kHost,
                    false, "Check SSL certificate failed (hostname mismatch)"},
        OutcomeCase{"PlainHttp", [] { return test::PlainHttpHandler(HttpReply(400)); }, kHost, kHost, false,
                    "SSL handshake failed: the server answered without TLS (wrong version number)"},
        OutcomeCase{"ClientCertificateAskedFor",
                    [] {
                        // The certificate itself is valid; the failure comes only from the server
                        // requesting a client certificate during the handshake.
                        return test::HttpsHandler(MakeServerContext(SharedPki().Issue({.names = {kHost}}),
                                                                    {.requestClientCertificate = true}),
                                                  HttpReply(200));
                    },
                    kHost, kHost, false, "SSL handshake failed: the server asks for a client certificate"},
        OutcomeCase{"ClosedAfterHello", [] { return test::CloseAfterClientHelloHandler(); }, kHost, kHost, false,
                    "SSL handshake failed: the server closed the connection during the handshake"},
        OutcomeCase{"RedirectToPlainSameHost",
                    [] { return Serving({.names = {kHost}}, HttpReply(301, "Location: http://site.example/")); },
                    kHost, kHost, false, "Dead loop detected in HTTP response"},
        OutcomeCase{"RedirectToHttps",
                    [] { return Serving({.names = {kHost}}, HttpReply(301, "Location: https://site.example/")); },
                    kHost, kHost, true, "no HTTP deadloop detected"},
        OutcomeCase{"LowerCaseLocationIsNotRead",
                    [] { return Serving({.names = {kHost}}, HttpReply(302, "location: http://site.example/")); },
                    kHost, kHost, true, "no HTTP deadloop detected"},
        OutcomeCase{"RedirectToOtherHost",
                    [] { return Serving({.names = {kHost}}, HttpReply(307, "Location: http://cdn.example/")); },
                    kHost, kHost, true, "no HTTP deadloop detected"},
        OutcomeCase{"NotARedirectStatus",
                    [] { return Serving({.names = {kHost}}, HttpReply(200, "Location: http://site.example/")); },
                    kHost, kHost, true, "no HTTP deadloop detected"},
        OutcomeCase{"WwwRedirectsToRequestedHost",
                    [] { return Serving({.names = {kWwwHost}}, HttpReply(301, "Location: http://site.example/")); },
                    kWwwHost, kHost, false, "Dead loop with original host detected in HTTP response"},
        OutcomeCase{"NonHttpAnswer", [] { return Serving({.names = {kHost}}, "SSH-2.0-OpenSSH_9.2\r\n"); }, kHost,
                    kHost, false, "HTTP response check failed - non-HTTP response"},
        OutcomeCase{"NoAnswer", [] { return Serving({.names = {kHost}}, "HTTP/1.1"); }, kHost, kHost, false,
                    "HTTP response check failed - could not read response"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a site's Strict-Transport-Security header leaves in the promise store.
TEST_F(HttpsCheckerTest, VerifiedAnswerKeepsItsPromiseAndMaxAgeZeroWithdrawsIt) {
    // kept is what FindPromise returns afterwards for a subdomain, so includeSubDomains decides
    // whether "x." + name is covered.
    struct Case {
        const char* name;
        test::CertificateRequest certificate;
        std::string reply;
        std::optional<HstsPromise> kept;  // what covers "x." + name afterwards
    };
    const std::string sts = "Strict-Transport-Security: max-age=600; includeSubDomains";
    // keep: a verified 200 with the header stores an expiry 600 past the check time. withdraw: a
    // lower-case header name is still read, and max-age=0 removes the promise kept below.
    // selfsigned and loop: the header is ignored when the certificate fails or the redirect loops.
    // invalid: a header repeating max-age keeps nothing.
    const Case cases[] = {
        {"keep.example", {.names = {"keep.example"}}, HttpReply(200, sts),
         HstsPromise{"keep.example", 1'000'600, true, false}},
        {"withdraw.example", {.names = {"withdraw.example"}}, HttpReply(200, "strict-transport-security: max-age=0"),
         std::nullopt},
        {"selfsigned.example", {.names = {"selfsigned.example"}, .selfSigned = true}, HttpReply(200, sts),
         std::nullopt},
        {"loop.example", {.names = {"loop.example"}}, HttpReply(301, "Location: http://loop.example/\r\n" + sts),
         std::nullopt},
        {"invalid.example", {.names = {"invalid.example"}}, HttpReply(200, sts + "; max-age=5"), std::nullopt},
    };
    MakeChecker(0);
    // Gives the withdraw case an existing promise, valid 5000 past now_, for its max-age=0 to
    // remove.
    checker_->Promises().Keep("withdraw.example", now_ + 5000, true, now_);
    for (const Case& c : cases) {
        TestServer server(Serving(c.certificate, c.reply));
        MakeChecker(server.Port());
        CheckAt(server.Address(), c.name);
        checker_->WaitForRunningChecks();  // the promise comes with the last step
        EXPECT_EQ(checker_->FindPromise(std::string("x.") + c.name), c.kept) << c.name;
    }
    std::vector<std::wstring> lines;
    for (const LogRecord& record : LogQueue::Instance().TakeAll()) {
        if (record.message.find(L"promise") != std::wstring::npos) lines.push_back(record.message);
    }
    // Only two promise lines appear, one for keep and one for the withdrawal, and the rejected
    // cases log nothing about promises. The expiry 1'000'600 is printed as a UTC date.
    EXPECT_THAT(lines, ElementsAre(L"keep.example - HTTPS promised by the site until 1970-01-12 13:56:40 UTC with "
                                   L"subdomains",
                                   L"withdraw.example - HTTPS promise withdrawn by the site"));
}

TEST_F(HttpsCheckerTest, RefusedConnectionNamesTheSocketError) {
    uint16_t unusedPort;
    SocketAddressSlot address;
    {
        // The server is started and destroyed inside the block only to obtain a port where nothing
        // listens, so the connect is refused.
        TestServer closedSoon(test::SilentHandler());
        unusedPort = closedSoon.Port();
        address = closedSoon.Address();
    }
    MakeChecker(unusedPort);
    const HttpsCheckResult result = CheckAt(address, kHost);
    EXPECT_FALSE(result.available);
    EXPECT_THAT(Texts(result), ElementsAre("Connection to 127.0.0.1:" + std::to_string(unusedPort) +
                                           " failed: connection refused"));
}

TEST_F(HttpsCheckerTest, Ipv6DestinationIsConnectedOnItsOwnFamily) {
    // AF_INET6 makes the server listen on the IPv6 loopback, and the message writes that address
    // in brackets before the port.
    TestServer server(Serving({.names = {kHost}}, HttpReply(200)), AF_INET6);
    MakeChecker(server.Port());
    const HttpsCheckResult result = CheckAt(server.Address(), kHost);
    EXPECT_TRUE(result.available);
    EXPECT_EQ(result.messages.front().text, "Connection to [::1]:" + std::to_string(server.Port()) + " established");
}

TEST_F(HttpsCheckerTest, SilentServerTimesOutWhileWorkerCachesItsOwnResultLater) {
    TestServer server(test::SilentHandler());
    // Long enough for the worker to reach the handshake on a loaded machine.
    MakeChecker(server.Port(), nullptr, 1500);
    const HttpsCheckResult result = CheckAt(server.Address(), kHost);
    EXPECT_FALSE(result.available);
    ASSERT_GE(result.messages.size(), 2u);
    // Once the step limit passes, the caller gets a provisional, non-final handshake time-out
    // followed by a final overall time-out, and that answer is cached at once.
    const CheckMessage& provisional = result.messages[result.messages.size() - 2];
    EXPECT_EQ(provisional, (CheckMessage{false, false, "SSL handshake failed - timeout"}));
    EXPECT_EQ(result.messages.back(), (CheckMessage{true, false, "Check failed with timeout"}));
    EXPECT_TRUE(WaitForCachedText(kHost, kHost, "Check failed with timeout"));

    server.Release();  // the server closes: the worker's handshake ends with 240
    // The worker was still waiting; once the server closes, its own result replaces the time-out
    // in the cache.
    EXPECT_TRUE(WaitForCachedText(kHost, kHost, "SSL handshake failed: the server closed the connection during the handshake"));
}

TEST_F(HttpsCheckerTest, ProxyConnectNamesTheCheckedHost) {
    TestServer proxy(test::ProxyHandler("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"));
    // Here 443 is only the target port that CONNECT names; the connection itself goes to the
    // proxy's address.
    MakeChecker(443);
    // viaProxy true makes the given address a proxy to tunnel through.
    const HttpsCheckResult result = CheckAt(proxy.Address(), kHost, "", true);
    EXPECT_FALSE(result.available);
    EXPECT_THAT(Texts(result),
                ElementsAre("Connection to 127.0.0.1:" + std::to_string(proxy.Port()) + " (proxy) established",
                            "Connection through proxy failed. Proxy server cannot establish a connection with the "
                            "target, status code407"));
    // The tunnel request names the checked host and httpsPort, not the proxy's address.
    EXPECT_THAT(proxy.Requests(), ElementsAre("CONNECT site.example:443 HTTP/1.1\r\nHost: site.example:443\r\n\r\n"));
}

TEST_F(HttpsCheckerTest, ProxyTunnelCarriesTheWholeCheck) {
    // After replying 200, the proxy handler serves TLS itself on the same connection, so the whole
    // check runs through the tunnel; the second message records the tunnel.
    TestServer proxy(test::ProxyHandler("HTTP/1.1 200 Connection established\r\n\r\n",
                                        MakeServerContext(SharedPki().Issue({.names = {kHost}})), HttpReply(200)));
    MakeChecker(443);
    const HttpsCheckResult result = CheckAt(proxy.Address(), kHost, "", true);
    EXPECT_TRUE(result.available);
    EXPECT_EQ(result.messages.at(1).text, "Connection through proxy established");
}

TEST_F(HttpsCheckerTest, BadProxyRepliesAreNamed) {
    const std::pair<std::string, std::string> cases[] = {
        {"XTTP/1.1 200 OK\r\n\r\n", "Proxy returned incorrect HTTP replay."},
        {"Hello world!\r\n\r\n", "Proxy returned incorrect HTTP replay."},
        {"HTTP/1.1 abc\r\n\r\n", "Proxy returned incorrect HTTP replay code."},
        {"HTTP/1.1 200", "Proxy close connection unexpectedly"},
        {"HTT", "Proxy close connection unexpectedly"},
        {"HTTP/1.1 200 OK\r\nX: " + std::string(100001, 'x'), "Proxy replay is too large."},
    };
    // The reply is read byte by byte; a busy machine must not turn the size case into a time-out.
    MakeChecker(443, nullptr, 30000);
    int n = 0;
    for (const auto& [reply, text] : cases) {
        TestServer proxy(test::ProxyHandler(reply));
        // Each case checks a new host, p1.example to p6.example, so no answer comes from the cache
        // entry of an earlier case.
        const HttpsCheckResult result = CheckAt(proxy.Address(), "p" + std::to_string(++n) + ".example", "", true);
        EXPECT_EQ(result.messages.back().text, "Connection through proxy failed. " + text) << reply.substr(0, 20);
    }
}

TEST_F(HttpsCheckerTest, RandomPathHostsAskForARandomPath) {
    TestServer server(Serving({.names = {"corvant.example"}}, HttpReply(200)));
    MakeChecker(server.Port());
    EXPECT_TRUE(CheckAt(server.Address(), "corvant.example").available);
    // A different requested host gives a different cache key, so the second call misses the cache
    // and sends a second GET /.
    EXPECT_TRUE(CheckAt(server.Address(), "corvant.example", "other").available);
    checker_->WaitForRunningChecks();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const std::string& request : requests) {
        // Each request asks for a 16-hex-digit path whose first digit is 8 to f, and the two paths
        // differ, so the path is drawn anew for each check.
        EXPECT_THAT(request, MatchesRegex("GET /[89a-f][0-9a-f]{15} HTTP/1.1\r\nHost: corvant.example\r\n\r\n"));
    }
    EXPECT_NE(requests[0], requests[1]);
}

TEST_F(HttpsCheckerTest, ResolveByNameUsesTheLookedUpAddress) {
    TestServer server(Serving({.names = {kWwwHost}}, HttpReply(200)));
    std::vector<int> families;
    MakeChecker(server.Port(), [&](const std::string& host, int family, SocketAddressSlot& address, std::string& error) {
        families.push_back(family);
        if (host != kWwwHost) {
            error = "no such host";
            return false;
        }
        address = SocketAddressSlot::Ipv4({127, 0, 0, 1}, 0);
        return true;
    });
    auto check = [&](const std::string& host, const SocketAddressSlot& destination) {
        HttpsCheckResult result;
        // The last argument true makes Check look the host up; the destination given is not where
        // it connects.
        checker_->Check(result, host, kHost, destination, "", 0, false, BestEffort(), true);
        return result;
    };
    const auto ipv4Destination = SocketAddressSlot::Ipv4({192, 0, 2, 1}, 80);
    HttpsCheckResult result = check(kWwwHost, ipv4Destination);
    EXPECT_TRUE(result.available);
    EXPECT_EQ(result.messages.front().text, "www.site.example resolved as 127.0.0.1:" + std::to_string(server.Port()));

    result = check("www.unknown1.example", ipv4Destination);
    EXPECT_THAT(Texts(result), ElementsAre("Failed to resolve www.unknown1.example - no such host"));

    // An IPv4-mapped IPv6 destination and a native IPv6 one. The recorded families show that the
    // mapped one is looked up as AF_INET and only the native one as AF_INET6.
    std::array<uint8_t, 16> mapped{};
    mapped[10] = mapped[11] = 0xff;
    mapped[12] = 192;
    mapped[15] = 1;
    std::array<uint8_t, 16> native{0x20, 0x01, 0x0d, 0xb8};
    native[15] = 1;
    check("www.unknown2.example", SocketAddressSlot::Ipv6(mapped, 80));
    check("www.unknown3.example", SocketAddressSlot::Ipv6(native, 80));
    EXPECT_THAT(families, ElementsAre(AF_INET, AF_INET, AF_INET, AF_INET6));
}

TEST_F(HttpsCheckerTest, Ipv6LookupResultIsConnected) {
    TestServer server(Serving({.names = {kWwwHost}}, HttpReply(200)), AF_INET6);
    std::array<uint8_t, 16> loopback{};
    loopback[15] = 1;
    // The resolver answers with the IPv6 loopback whatever is asked, so the server can be reached
    // only by connecting on AF_INET6.
    MakeChecker(server.Port(), [&](const std::string&, int, SocketAddressSlot& address, std::string&) {
        address = SocketAddressSlot::Ipv6(loopback, 0);
        return true;
    });
    std::array<uint8_t, 16> destination{0x20, 0x01, 0x0d, 0xb8};
    destination[15] = 1;
    HttpsCheckResult result;
    checker_->Check(result, kWwwHost, kHost, SocketAddressSlot::Ipv6(destination, 80), "", 0, false, BestEffort(), true);
    EXPECT_TRUE(result.available);
    EXPECT_EQ(result.messages.front().text, "www.site.example resolved as [::1]:" + std::to_string(server.Port()));
}

TEST_F(HttpsCheckerTest, CachedAnswerIsFreshBelowThreeHundredSeconds) {
    TestServer server(Serving({.names = {kHost}}, HttpReply(200)));
    MakeChecker(server.Port());
    ASSERT_TRUE(CheckAt(server.Address(), kHost).available);
    ASSERT_EQ(server.Connections(), 1);
    ASSERT_TRUE(WaitForCachedText(kHost, kHost, "no HTTP deadloop"));

    bool fromCache = false;
    // At 299 s the entry is fresh: the answer comes from the cache with no new connection, and the
    // 100 ms sleep gives a wrongly started check time to connect.
    now_ += 299;
    HttpsCheckResult result = CheckAt(server.Address(), kHost, "", false, &fromCache);
    EXPECT_TRUE(fromCache);
    EXPECT_TRUE(result.available);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(server.Connections(), 1) << "a fresh answer starts no check";

    now_ += 1;  // 300 s old: returned at once, refreshed in the background
    result = CheckAt(server.Address(), kHost, "", false, &fromCache);
    EXPECT_TRUE(fromCache);
    EXPECT_TRUE(result.available);
    EXPECT_TRUE(server.WaitForConnections(2));
    ASSERT_TRUE(WaitForCachedText(kHost, kHost, "no HTTP deadloop"));
    checker_->WaitForRunningChecks();

    // An answer stamped in the current second counts as fresh.
    HttpsCheckResult cached;
    ASSERT_TRUE(checker_->LookupCache(cached, kHost, kHost));
    now_ = cached.checkTime;
    CheckAt(server.Address(), kHost, "", false, &fromCache);
    EXPECT_TRUE(fromCache);
    checker_->WaitForRunningChecks();
    EXPECT_EQ(server.Connections(), 2) << "an answer of this second starts no check";
}

TEST_F(HttpsCheckerTest, TwoThousandRequestsWithinFiveMinutesCauseOneCheckEach) {
    const TestServer::Handler serve = Serving({.names = {kHost}}, HttpReply(200));
    // The first check is held until the callers have piled up behind it.
    TestServer server([serve](int fd, TestServer& self) {
        self.WaitForRelease();
        serve(fd, self);
    });
    MakeChecker(server.Port());
    constexpr int kCallers = 8;
    constexpr int kRequestsEach = 250;
    auto requests = [&] {
        int available = 0;
        for (int i = 0; i < kRequestsEach; ++i) available += CheckAt(server.Address(), kHost).available;
        return available;
    };
    std::vector<std::future<int>> callers;
    for (int i = 0; i < kCallers; ++i) callers.push_back(std::async(std::launch::async, requests));
    // Release comes only after the first connection, so callers either join that one running check
    // or later find its answer.
    ASSERT_TRUE(server.WaitForConnections(1));
    server.Release();
    for (auto& caller : callers) EXPECT_EQ(caller.get(), kRequestsEach) << "joined callers get the answer";
    EXPECT_EQ(server.Connections(), 1) << "callers without an answer wait for the running check";
    ASSERT_TRUE(WaitForCachedText(kHost, kHost, "no HTTP deadloop detected"));

    // Old answer: handed out at once, one background check refreshes it.
    now_ += 300;
    int fromCacheCount = 0;
    for (int i = 0; i < kCallers * kRequestsEach; ++i) {
        bool fromCache = false;
        EXPECT_TRUE(CheckAt(server.Address(), kHost, "", false, &fromCache).available);
        fromCacheCount += fromCache;
    }
    EXPECT_EQ(fromCacheCount, kCallers * kRequestsEach);
    ASSERT_TRUE(server.WaitForConnections(2));
    // WaitForStamp with the new now_ confirms that the single refresh check has stored its answer.
    ASSERT_TRUE(WaitForStamp(kHost, now_));
    checker_->WaitForRunningChecks();
    EXPECT_EQ(server.Connections(), 2) << "a running check is not started again";
}

TEST_F(HttpsCheckerTest, FileEntryIsUsedAtOnceAndRefreshed) {
    // The file maps a checked/requested key to an entry with only availability set. It is written
    // before the checker is made, so the checker loads it.
    ASSERT_TRUE(SaveHttpsCacheFile(CachePath(), {{"site.example/site.example", {true}}}));
    TestServer server(Serving({.names = {kHost}}, HttpReply(200)));
    MakeChecker(server.Port());
    // The file is loaded in the background; waiting ensures the entry is present before the first
    // Check.
    checker_->WaitForCacheFile();
    bool fromCache = false;
    const HttpsCheckResult result = CheckAt(server.Address(), kHost, "", false, &fromCache);
    EXPECT_TRUE(fromCache);
    EXPECT_TRUE(result.available);
    // A file entry carries no check time and is stamped 0, so it is old at once and triggers the
    // background check asserted below.
    EXPECT_EQ(result.checkTime, 0);
    EXPECT_THAT(result.messages, ElementsAre(CheckMessage{true, true, "Result from file cache"}));
    EXPECT_TRUE(server.WaitForConnections(1)) << "a background check refreshes the entry";
}

TEST_F(HttpsCheckerTest, ShutdownEndsRunningChecksAndStopsTheCache) {
    TestServer server(test::SilentHandler());
    HttpsCheckerOptions options;
    options.cachePath = CachePath();
    options.httpsPort = server.Port();
    options.bestEffortStepTimeoutMs = 30000;  // the caller would wait long
    // Made directly with a cache path, so the test can see that no cache file appears after
    // stopping.
    checker_ = CHttpsChecker::Create(options);
    auto caller = std::async(std::launch::async, [&] { return CheckAt(server.Address(), kHost); });
    ASSERT_TRUE(server.WaitForConnections(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handshake is under way

    // StopChecks must end the worker's blocked handshake. The caller returns within 5 s even
    // though its step limit is 30 s, and no answer is cached.
    checker_->StopChecks();
    EXPECT_TRUE(checker_->WaitForRunningChecks());
    ASSERT_EQ(caller.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(caller.get().available);
    HttpsCheckResult cached;
    EXPECT_FALSE(checker_->LookupCache(cached, kHost, kHost));
    EXPECT_FALSE(std::filesystem::exists(CachePath())) << "nothing is written once stopping";

    HttpsCheckResult later;
    // After the stop, Check still returns a result but opens no connection.
    checker_->Check(later, kHost, kHost, server.Address(), "", 0, false, BestEffort(), false);
    EXPECT_FALSE(later.available);
    EXPECT_EQ(server.Connections(), 1) << "no worker starts a check after the stop";
}

}  // namespace
}  // namespace hbt

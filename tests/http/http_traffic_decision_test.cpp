// The enforcement decision end to end: a request arrives on a real proxy
// connection, the checker talks TLS to a loopback server, and the answer is a
// redirect, a page, or the request passed through to its destination.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "hsts/hsts_host.h"
#include "http/http_request.h"
#include "http/http_traffic.h"
#include "http/page_parts.h"
#include "https_check/https_checker.h"
#include "log/log_queue.h"
#include "platform/wall_clock.h"
#include "http/ip_excluder.h"
#include "text/text_conversion.h"
#include "tests/http/loopback.h"
#include "tests/https_check/test_server.h"
#include "tests/log/log_test_fixture.h"

namespace hbt {
namespace {

constexpr const char* kRequest = "GET /p HTTP/1.1\r\nHost: h.example\r\n\r\n";

// Accepts every add and remove and acts on none, so request handling runs without touching any
// real address exclusion.
class NoExcluder : public CIpExcluder {
public:
    bool AddAddress(const SocketAddressSlot&) override { return true; }
    bool RemoveAddress(const SocketAddressSlot&) override { return true; }
};

// Returns a fresh copy of `value` on each call and counts the calls. Tests can then change
// preferences between requests, and one test can assert that no preferences were read at all.
class FixedPreferences : public CPreferencesGetter {
public:
    std::shared_ptr<const Preferences> GetPreferences() override {
        ++calls;
        return std::make_shared<const Preferences>(value);
    }
    Preferences value;
    int calls = 0;
};

// The ways Send classifies what the client received; PassedThrough is the fallback when the reply
// matches none of the page markers.
enum class Answer { Redirect, GreenPage, RedPage, PassedThrough, LoopPage };

struct Outcome {
    Answer answer;
    std::string page;  // what the client received
};

// Each test gets a per-process temporary folder for the checker's cache. A TLS test server stands
// in for the host's HTTPS port, and a recording server stands in for the port-80 destination the
// browser was going to.
class HttpTrafficDecisionTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        SetScreenLogLevel(3);
        // The process id in the folder name keeps concurrently running test processes from sharing
        // one cache file; TearDown removes the folder.
        folder_ = std::filesystem::temp_directory_path() / ("hbt_decision_" + std::to_string(getpid()));
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        // Checks are stopped and awaited before the TLS server is reset below, so no running
        // check, such as a background promise refresh, outlives the server it connects to.
        if (checker_) {
            checker_->StopChecks();
            checker_->WaitForRunningChecks();
        }
        tls_.reset();
        std::filesystem::remove_all(folder_);
        LogTest::TearDown();
    }

    // The host's HTTPS server: a certificate for the given names.
    void ServeHttps(std::vector<std::string> names, const test::ServerTlsOptions& tlsOptions = {},
                    const std::string& reply = test::HttpReply(200)) {
        // The certificate comes from the shared test PKI and is issued for exactly the given
        // names. Tests pick names that match or miss the requested host to make the certificate
        // step pass or fail.
        tls_ = std::make_unique<test::TestServer>(test::HttpsHandler(
            test::MakeServerContext(test::SharedPki().Issue({.names = std::move(names)}), tlsOptions), reply));
        // The cache file lives in the test folder, the HTTPS port points at the test server, and
        // both modes get 2000 ms per step.
        HttpsCheckerOptions options;
        options.cachePath = (folder_ / "https_cache.xml").string();
        options.httpsPort = tls_->Port();
        options.bestEffortStepTimeoutMs = 2000;
        options.strictStepTimeoutMs = 2000;
        options.resolver = [](const std::string& host, int, SocketAddressSlot& address, std::string& error) {
            if (host != "www.h.example") {
                error = "no such host";
                return false;
            }
            address = test::Loopback4();
            return true;
        };
        // Created only after the server exists, because the options carry its port.
        checker_ = CHttpsChecker::Create(options);
    }

    // A TLS policy that every test server meets unless a test narrows it.
    void SetMode(bool bestEffort, bool check, bool autoRedirect) {
        // Allows TLS 1.2 and 1.3 and every cipher, so any test server passes the policy step. The
        // three flags select Best-Effort or Strict, checking before a redirect, and automatic
        // redirect.
        preferences_.value.allowedSslVersions = {kVersionTls12, kVersionTls13};
        preferences_.value.checkEncMethod = kCipherAllowAll;
        preferences_.value.allowInsecureIfNoHttps = bestEffort;
        preferences_.value.checkBeforeRedirect = check;
        preferences_.value.autoRedirect = autoRedirect;
    }

    // Runs one request through CHttpTraffic::Process on a fresh connected pair. Process runs on
    // its own thread while this thread plays the client: it writes the request, half-closes, reads
    // the whole reply, and classifies the reply by its first matching marker.
    Outcome Send(const std::string& request, bool limitHit = false) {
        auto pair = test::MakeConnectedPair();
        CHttpTraffic traffic(pair.accepted, &excluder_);
        traffic.SetHttpsChecker(checker_.get());
        // The destination is the recording origin server, so a request that is passed through
        // lands there and can be compared byte for byte.
        const ConnectionDescription description = DescribeConnection(origin_.Address(), 4242, "/usr/bin/app");
        // The lambda captures locals by reference; done.get() below joins it before they leave
        // scope.
        auto done = std::async(std::launch::async, [&] {
            const bool ok =
                traffic.Process(description, &preferences_, limitHit, 50000, &counters_) == ProcessResult::kHandled;
            // Closing the proxy's end is what lets ReadToEnd on the client side reach end of
            // stream.
            pair.accepted->Close();
            return ok;
        });
        test::SendText(*pair.client, request);
        ::shutdown(static_cast<int>(pair.client->Handle()), SHUT_WR);
        // The answer starts as PassedThrough and is overwritten only when a page marker matches.
        Outcome outcome{Answer::PassedThrough, test::ReadToEnd(*pair.client)};
        // get() waits for Process and fails the test unless it returned kHandled, printing the
        // traffic's error text.
        EXPECT_TRUE(done.get()) << traffic.errorText;
        const std::string& page = outcome.page;
        // Checks run in order and the first match wins: the redirect is found by its status line,
        // the loop page by its text, the green and red pages by their entity markers.
        if (page.starts_with("HTTP/1.1 307 Temporary Redirect\r\n")) {
            outcome.answer = Answer::Redirect;
        } else if (page.find("Infinite loop connection detected!") != std::string::npos) {
            outcome.answer = Answer::LoopPage;
        } else if (page.find("&#x2713;") != std::string::npos) {
            outcome.answer = Answer::GreenPage;
        } else if (page.find("&#x2717;") != std::string::npos) {
            outcome.answer = Answer::RedPage;
        } else {
            // A pass-through must give the origin one more connection than before, and the
            // origin's last received bytes must equal the request unchanged. passedThrough_
            // carries the count across the Sends of one test.
            EXPECT_TRUE(origin_.WaitForConnections(++passedThrough_));
            EXPECT_EQ(origin_.Received().back(), request);
        }
        return outcome;
    }

    // Searches the records returned by TakeAll for a message containing the text; the text is
    // widened to match the wide-string messages.
    bool Logged(const std::string& text) {
        for (const LogRecord& record : LogQueue::Instance().TakeAll()) {
            if (record.message.find(Utf8ToWide(text)) != std::wstring::npos) return true;
        }
        return false;
    }

    // Every expected counter list in this file uses the order of this vector.
    std::vector<uint64_t> Counters() const {
        return {counters_.httpsProxyConnections, counters_.httpBypassedByRule, counters_.httpBypassedWithoutHttps,
                counters_.httpUserActionRequests, counters_.httpRedirects,   counters_.httpLoopReports};
    }

    std::filesystem::path folder_;
    test::RecordingServer origin_;  // where the browser was going on port 80
    std::unique_ptr<test::TestServer> tls_;
    std::shared_ptr<CHttpsChecker> checker_;
    NoExcluder excluder_;
    FixedPreferences preferences_;
    HttpCounters counters_;
    // Number of pass-throughs so far, which is the connection count the origin server is expected
    // to have reached.
    std::size_t passedThrough_ = 0;
};

// One row of the mode table: the three preference flags, whether the server's certificate names
// h.example, and the expected answer, TLS connection count and counters.
struct ModeCase {
    const char* name;
    bool bestEffort;
    bool check;
    bool autoRedirect;
    bool httpsWorks;
    Answer answer;
    int checks;  // TLS connections the decision made (the www retry adds one)
    std::vector<uint64_t> counters;
};

class HttpTrafficModeTest : public HttpTrafficDecisionTest, public ::testing::WithParamInterface<ModeCase> {};

// Take StrictCheckedNoHttps: the certificate for other.example fails h.example on hostname
// mismatch, and the www retry fails the same way. That makes two connections and a red page,
// counted as one user-action request.
TEST_P(HttpTrafficModeTest, ModeDecidesTheAnswer) {
    const ModeCase& c = GetParam();
    ServeHttps({c.httpsWorks ? "h.example" : "other.example"});
    SetMode(c.bestEffort, c.check, c.autoRedirect);
    const Outcome outcome = Send(kRequest);
    EXPECT_EQ(outcome.answer, c.answer) << outcome.page.substr(0, 200);
    EXPECT_EQ(tls_->Connections(), c.checks);
    EXPECT_EQ(Counters(), c.counters);
    if (c.answer == Answer::Redirect) {
        // The Location keeps the request's path /p under the https scheme.
        EXPECT_NE(outcome.page.find("\r\nLocation: https://h.example/p\r\n"), std::string::npos);
    }
    // The steps are shown under "More info" only when the check failed.
    EXPECT_EQ(outcome.page.find("More info") != std::string::npos, c.answer == Answer::RedPage);
    // The red page lists a step for each name tried: the bare name with its hostname-mismatch
    // failure, and the www retry.
    if (c.answer == Answer::RedPage) {
        EXPECT_NE(outcome.page.find("h.example - checking HTTPS availability"), std::string::npos);
        EXPECT_NE(outcome.page.find("Check SSL certificate failed (hostname mismatch)"), std::string::npos);
        EXPECT_NE(outcome.page.find("www.h.example - checking HTTPS availability"), std::string::npos);
    }
    if (c.answer == Answer::PassedThrough) {
        // Best-Effort without HTTPS relays the request and logs why.
        EXPECT_TRUE(Logged(" bypassed for h.example (HTTPS is not available for this host)"));
    }
}

// Counters: tunnels, rule bypasses, bypasses without HTTPS, pages, redirects, loops.
INSTANTIATE_TEST_SUITE_P(
    Modes, HttpTrafficModeTest,
    ::testing::Values(
        ModeCase{"StrictUncheckedAuto", false, false, true, false, Answer::Redirect, 0, {0, 0, 0, 0, 1, 0}},
        ModeCase{"StrictUncheckedManual", false, false, false, false, Answer::GreenPage, 0, {0, 0, 0, 1, 0, 0}},
        ModeCase{"StrictCheckedHttpsAuto", false, true, true, true, Answer::Redirect, 1, {0, 0, 0, 0, 1, 0}},
        ModeCase{"StrictCheckedHttpsManual", false, true, false, true, Answer::GreenPage, 1, {0, 0, 0, 1, 0, 0}},
        ModeCase{"StrictCheckedNoHttps", false, true, true, false, Answer::RedPage, 2, {0, 0, 0, 1, 0, 0}},
        ModeCase{"BestEffortHttpsIgnoresAuto", true, false, false, true, Answer::Redirect, 1, {0, 0, 0, 0, 1, 0}},
        ModeCase{"BestEffortNoHttps", true, true, true, false, Answer::PassedThrough, 2, {0, 0, 1, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// A Host of an IPv6 literal with a port: the certificate is checked for the
// address and the redirect keeps the brackets a URL needs.
TEST_F(HttpTrafficDecisionTest, Ipv6LiteralHostIsCheckedAndRedirectedWithItsBrackets) {
    // The certificate is issued for the IPv6 address itself.
    ServeHttps({"2001:db8::1"});
    SetMode(false, true, true);
    const Outcome outcome = Send("GET /p HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n");
    ASSERT_EQ(outcome.answer, Answer::Redirect) << outcome.page.substr(0, 300);
    // Port 80 from the Host is dropped from the Location, while the brackets around the address
    // stay.
    EXPECT_NE(outcome.page.find("\r\nLocation: https://[2001:db8::1]/p\r\n"), std::string::npos);
}

TEST_F(HttpTrafficDecisionTest, WwwRetryRedirectsToTheWwwHost) {
    ServeHttps({"www.h.example"});  // the bare name fails the certificate step
    SetMode(false, true, true);
    const Outcome outcome = Send(kRequest);
    ASSERT_EQ(outcome.answer, Answer::Redirect);
    EXPECT_NE(outcome.page.find("\r\nLocation: https://www.h.example/p\r\n"), std::string::npos);
    // One connection for h.example and one for the www retry.
    EXPECT_EQ(tls_->Connections(), 2);
    EXPECT_EQ(counters_.httpRedirects, 1u);

    // Without the automatic redirect the page offers the www name but keeps
    // the requested host for the exclusion links.
    SetMode(false, true, false);
    const Outcome page = Send(kRequest);
    ASSERT_EQ(page.answer, Answer::GreenPage);
    // The page's secure link points at the www host the retry found.
    EXPECT_NE(page.page.find("Use secure alternative: <a href=\"https://www.h.example/p\""), std::string::npos);
}

TEST_F(HttpTrafficDecisionTest, StrictModeBlocksAHostTheTlsPolicyWouldCut) {
    // The server is capped at TLS 1.2 and its certificate names both hosts, so the certificate
    // step succeeds. The narrowed policy then allows only TLS 1.3, so the policy step fails.
    ServeHttps({"h.example", "www.h.example"}, {.maxVersion = TLS1_2_VERSION});
    SetMode(false, true, true);
    preferences_.value.allowedSslVersions = {kVersionTls13};
    const Outcome outcome = Send(kRequest);
    ASSERT_EQ(outcome.answer, Answer::RedPage) << "no redirect into a connection the inspection cuts";
    EXPECT_NE(outcome.page.find("More info"), std::string::npos);
    EXPECT_NE(outcome.page.find("Check SSL certificate succeeded"), std::string::npos);
    EXPECT_NE(outcome.page.find("TLS policy check failed (TLS 1.2 is not allowed)"), std::string::npos);
    // The red page counts as one user-action request.
    EXPECT_EQ(counters_.httpUserActionRequests, 1u);

    // The page went out before the last step; a later page lists it too.
    checker_->WaitForRunningChecks();
    const Outcome later = Send(kRequest);
    EXPECT_NE(later.page.find("no HTTP deadloop detected"), std::string::npos);
    EXPECT_NE(later.page.find("TLS policy check failed (TLS 1.2 is not allowed)"), std::string::npos);

    // Best-Effort Mode applies no policy: the host is redirected.
    SetMode(true, true, true);
    // The same narrowed policy as above, now under Best-Effort.
    preferences_.value.allowedSslVersions = {kVersionTls13};
    EXPECT_EQ(Send(kRequest).answer, Answer::Redirect);
}

TEST_F(HttpTrafficDecisionTest, HostsWithoutExactlyOneDotGetNoWwwRetry) {
    // The www retry is tried only for hosts with exactly one dot. a.h.example has two dots and
    // localhost has none, so each host gets a single check and a red page that never mentions a
    // www name.
    ServeHttps({"www.h.example"});
    SetMode(false, true, true);
    for (const std::string host : {"a.h.example", "localhost"}) {
        const Outcome outcome = Send("GET /p HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        EXPECT_EQ(outcome.answer, Answer::RedPage) << host;
        EXPECT_NE(outcome.page.find(host + " - checking HTTPS availability"), std::string::npos) << host;
        EXPECT_EQ(outcome.page.find("www." + host), std::string::npos) << host;
        EXPECT_EQ(outcome.page.find("Check result found in cache"), std::string::npos) << host;
    }
    // One connection per host; neither host triggered a retry.
    EXPECT_EQ(tls_->Connections(), 2);

    // A second request is answered from the cache, which the page says.
    const Outcome again = Send("GET /p HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(again.answer, Answer::RedPage);
    // Only the repeated request's page mentions the cache; the first requests above asserted its
    // absence.
    EXPECT_NE(again.page.find("Check result found in cache"), std::string::npos);
}

// Each case is a rule that passes the request through without any TLS check and logs its reason.
// The two certificate-status forms apply only while excludeCertReq is set.
TEST_F(HttpTrafficDecisionTest, RulesPassRequestsThroughWithTheirReason) {
    ServeHttps({"h.example"});
    SetMode(false, true, true);
    struct Case {
        std::string request;
        bool excludeCertReq;
        const char* log;
    };
    const Case cases[] = {
        {"GET /ocsp HTTP/1.1\r\nHost: ca.example\r\nUser-Agent: Microsoft-CryptoAPI/10.0\r\n\r\n", true,
         " bypassed for ca.example (MS OCSP - Certificate Status Request)"},
        {"POST / HTTP/1.1\r\nHost: ca.example\r\nContent-Type: application/ocsp-request\r\n\r\n", true,
         " bypassed for ca.example (CT OCSP - Certificate Status Request)"},
        {"GET / HTTP/1.1\r\nHost: skip.example\r\n\r\n", false, " bypassed for skip.example (exclusion list)"},
        {"GET / HTTP/1.1\r\nHost: a.timed.example\r\n\r\n", false,
         " bypassed for a.timed.example (excluded, 10 min left)"},
        {"GET / HTTP/1.1\r\nHost: run.example\r\n\r\n", false, " bypassed for run.example (excluded until Harbinet exits)"},
    };
    std::wstring message;
    ASSERT_TRUE(preferences_.value.SetExcludedHosts(L"skip.example", message));
    // *.timed.example ends 600 s from now, which the log shows as 10 min left. run.example has
    // expiry 0 with the flag set and lasts until exit. ended.example expires at the current
    // second.
    preferences_.value.timedExclusions = {{"*.timed.example", WallClockSeconds() + 600, false},
                                          {"run.example", 0, true},
                                          {"ended.example", WallClockSeconds(), false}};
    for (const Case& c : cases) {
        preferences_.value.excludeCertReq = c.excludeCertReq;
        EXPECT_EQ(Send(c.request).answer, Answer::PassedThrough) << c.log;
        EXPECT_TRUE(Logged(c.log)) << c.log;
    }
    // Five rule bypasses, nothing else counted, and not a single TLS connection.
    EXPECT_EQ(Counters(), (std::vector<uint64_t>{0, 5, 0, 0, 0, 0}));
    EXPECT_EQ(tls_->Connections(), 0);

    // With the option off a status request is enforced like any other.
    preferences_.value.excludeCertReq = false;
    // Unchecked manual Strict Mode, so an enforced request gets the green page.
    SetMode(false, false, false);
    EXPECT_EQ(Send(cases[0].request).answer, Answer::GreenPage);
    EXPECT_EQ(counters_.httpUserActionRequests, 1u);
    // An ended exclusion passes nothing, even before the program has taken it off.
    EXPECT_EQ(Send("GET / HTTP/1.1\r\nHost: ended.example\r\n\r\n").answer, Answer::GreenPage);
}

// The server's certificate names another host, so h.example fails its check. Whether that gives a
// red page or a pass-through depends on the mode chosen for the requesting application.
TEST_F(HttpTrafficDecisionTest, AnApplicationsOwnModeDecidesItsRequestsAndTheLogSaysSo) {
    ServeHttps({"other.example"});  // h.example has no usable HTTPS
    struct Case {
        bool globalBestEffort;
        const wchar_t* modes;
        Answer answer;
        const char* log;
    };
    // The first case matches a wildcard path; "APP" in the second matches /usr/bin/app despite its
    // case; the third matches nothing, so the global mode applies and the log carries no mode
    // suffix.
    const Case cases[] = {
        {false, L"/usr/bin/*=best-effort", Answer::PassedThrough,
         " bypassed for h.example (HTTPS is not available for this host) (mode for /usr/bin/app: Best-Effort)"},
        {true, L"browser=best-effort; APP=Strict", Answer::RedPage,
         " Request user action for h.example (mode for /usr/bin/app: Strict)"},
        {true, L"other=strict", Answer::PassedThrough, " bypassed for h.example (HTTPS is not available for this host)"},
    };
    for (const Case& c : cases) {
        SetMode(c.globalBestEffort, true, true);
        std::wstring message;
        ASSERT_TRUE(preferences_.value.SetApplicationModes(c.modes, message)) << message;
        EXPECT_EQ(Send(kRequest).answer, c.answer) << c.log;
        std::wstring logged;
        // Each message is followed by a newline, so searching for the log text plus "\n" matches a
        // message's end. In the third case this proves the line has no mode suffix.
        for (const LogRecord& record : LogQueue::Instance().TakeAll()) logged += record.message + L"\n";
        EXPECT_NE(logged.find(Utf8ToWide(std::string(c.log) + "\n")), std::wstring::npos) << WideToUtf8(logged);
    }
}

// "printer" is a local name. Left to enforcement it gets a green page offering to leave the local
// network. With leaveLocalNetwork set, it passes in both modes without any check.
TEST_F(HttpTrafficDecisionTest, TheLocalNetworkPassesWhenLeftAloneAndItsBlockPageOffersThat) {
    ServeHttps({"h.example"});
    SetMode(false, false, false);
    const std::string printer = "GET /status HTTP/1.1\r\nHost: printer\r\n\r\n";
    const Outcome blocked = Send(printer);
    EXPECT_EQ(blocked.answer, Answer::GreenPage);
    // The link's port 50000 is the number Send passes to Process, and orig_url is host plus path,
    // Base64Url-encoded.
    EXPECT_NE(blocked.page.find("<p><strong>printer is on the local network.</strong> <a href=\"http://127.0.0.1:50000"
                                "/leave_local_network?orig_url=" + Base64UrlEncode("printer/status")),
              std::string::npos)
        << blocked.page;
    // h.example gets no local-network notice.
    EXPECT_EQ(Send(kRequest).page.find("is on the local network"), std::string::npos) << "h.example is no local name";

    for (const bool bestEffort : {false, true}) {
        SetMode(bestEffort, true, true);
        preferences_.value.leaveLocalNetwork = true;
        EXPECT_EQ(Send(printer).answer, Answer::PassedThrough);
        EXPECT_TRUE(Logged(" bypassed for printer (local network)"));
    }
    // None of the four printer requests caused a TLS connection.
    EXPECT_EQ(tls_->Connections(), 0) << "a local name is never checked";
}

// The desktop's connectivity check reaches its server in every mode, even for a host excluded by nothing.
TEST_F(HttpTrafficDecisionTest, ConnectivityChecksPassUntouchedInEveryMode) {
    // Connectivity-check hosts pass in both modes: the exact name matches regardless of case, and
    // the wildcard entry matches a subdomain.
    ServeHttps({"h.example"});
    std::wstring message;
    for (const bool bestEffort : {false, true}) {
        SetMode(bestEffort, true, true);
        ASSERT_TRUE(preferences_.value.SetConnectivityCheckHosts(L"nmcheck.gnome.org; *.check.example", message));
        for (const char* host : {"nmcheck.gnome.org", "NMCheck.Gnome.Org", "a.check.example"}) {
            const std::string request = "GET /check_network_status.txt HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
            EXPECT_EQ(Send(request).answer, Answer::PassedThrough) << host;
            EXPECT_TRUE(Logged(" passed untouched for " + std::string(host) + " (connectivity check)")) << host;
        }
    }
    EXPECT_EQ(tls_->Connections(), 0);
    // A list with an invalid entry is refused and leaves the stored text as it was.
    EXPECT_FALSE(preferences_.value.SetConnectivityCheckHosts(L"bad host", message));
    EXPECT_EQ(preferences_.value.connectivityCheckHostsText, L"nmcheck.gnome.org; *.check.example");
}

// Mode flags only; the promise tests assert the same answer for every row.
struct PromiseCase {
    const char* name;
    bool bestEffort;
    bool check;
    bool autoRedirect;
};

class HttpTrafficPromiseTest : public HttpTrafficDecisionTest, public ::testing::WithParamInterface<PromiseCase> {};

// The host's HTTPS fails every check here (a certificate for another name),
// and still the promise redirects, without a check.
TEST_P(HttpTrafficPromiseTest, KeptPromiseRedirectsAtOnceInEveryMode) {
    // Any check against this server would fail, so a redirect can only come from the promise.
    ServeHttps({"other.example"});
    SetMode(GetParam().bestEffort, GetParam().check, GetParam().autoRedirect);
    preferences_.value.honorHsts = true;
    // The promise runs 30 days from now; Keep takes the host, expiry, a flag and the current time.
    const int64_t expiry = std::time(nullptr) + 30 * 86400;
    ASSERT_EQ(checker_->Promises().Keep("h.example", expiry, false, std::time(nullptr)), HstsChange::kDone);
    const Outcome outcome = Send(kRequest);
    ASSERT_EQ(outcome.answer, Answer::Redirect) << outcome.page.substr(0, 300);
    EXPECT_NE(outcome.page.find("\r\nLocation: https://h.example/p\r\n"), std::string::npos);
    // The promise decides with no TLS connection, counted as a plain redirect.
    EXPECT_EQ(tls_->Connections(), 0);
    EXPECT_EQ(Counters(), (std::vector<uint64_t>{0, 0, 0, 0, 1, 0}));
    // The log and the page both show the expiry as formatted by PromiseExpiryText.
    EXPECT_TRUE(Logged(" Enforce HTTPS for h.example (HTTPS promised by the site until " + PromiseExpiryText(expiry) + ")"));
    EXPECT_NE(outcome.page.find("More info"), std::string::npos);
    EXPECT_NE(outcome.page.find("h.example promised HTTPS until " + PromiseExpiryText(expiry)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpTrafficPromiseTest,
                         ::testing::Values(PromiseCase{"StrictUncheckedManual", false, false, false},
                                           PromiseCase{"StrictCheckedAuto", false, true, true},
                                           PromiseCase{"BestEffort", true, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A preloaded entry for "example" with its subdomains flag set covers h.example and redirects it
// without a check, even in Best-Effort.
TEST_F(HttpTrafficDecisionTest, PreloadedParentCoversItsSubdomains) {
    ServeHttps({"other.example"});
    SetMode(true, true, true);
    preferences_.value.honorHsts = true;
    ASSERT_TRUE(checker_->Promises().ReplacePreloaded({{"example", true}}));
    const Outcome outcome = Send(kRequest);
    ASSERT_EQ(outcome.answer, Answer::Redirect);
    EXPECT_TRUE(Logged(" Enforce HTTPS for h.example (preloaded HTTPS host)"));
    EXPECT_NE(outcome.page.find("example is a preloaded HTTPS host, with its subdomains"), std::string::npos);
    EXPECT_EQ(tls_->Connections(), 0);
}

// Exclusions, certificate status requests and the loop page come first, and
// with the preference off a promise counts for nothing.
TEST_F(HttpTrafficDecisionTest, PromiseYieldsToRulesLoopsAndThePreference) {
    // Promises are kept for all three hosts. Even so, the exclusion list and the
    // certificate-status rule pass their requests through, and limitHit gives the loop page.
    ServeHttps({"other.example"});
    SetMode(true, true, true);
    preferences_.value.honorHsts = true;
    const int64_t now = std::time(nullptr);
    for (const char* host : {"h.example", "skip.example", "ca.example"}) {
        checker_->Promises().Keep(host, now + 9 * 86400, false, now);
    }
    preferences_.value.excludeCertReq = true;
    std::wstring message;
    ASSERT_TRUE(preferences_.value.SetExcludedHosts(L"skip.example", message));
    EXPECT_EQ(Send("GET / HTTP/1.1\r\nHost: skip.example\r\n\r\n").answer, Answer::PassedThrough);
    EXPECT_EQ(Send("GET / HTTP/1.1\r\nHost: ca.example\r\nUser-Agent: Microsoft-CryptoAPI/10.0\r\n\r\n").answer,
              Answer::PassedThrough);
    // limitHit marks the connection as looping, which yields the loop page ahead of the promise.
    EXPECT_EQ(Send(kRequest, true).answer, Answer::LoopPage);
    EXPECT_EQ(tls_->Connections(), 0);
    // With honorHsts off, h.example falls back to its failing check, and Best-Effort relays it.
    preferences_.value.honorHsts = false;
    EXPECT_EQ(Send(kRequest).answer, Answer::PassedThrough);
    // Two rule bypasses, one bypass without HTTPS and one loop report; no redirect despite the
    // three promises.
    EXPECT_EQ(Counters(), (std::vector<uint64_t>{0, 2, 1, 0, 0, 1}));
}

TEST_F(HttpTrafficDecisionTest, PromiseNearItsEndIsRefreshedInTheBackground) {
    // The server's reply carries a one-year max-age, which a completed check turns into the
    // renewed promise.
    ServeHttps({"h.example"}, {}, test::HttpReply(200, "Strict-Transport-Security: max-age=31536000"));
    SetMode(true, true, true);
    preferences_.value.honorHsts = true;
    const int64_t now = std::time(nullptr);
    // A promise ending within the hour still redirects at once, and a check of the host starts in
    // the background.
    checker_->Promises().Keep("h.example", now + 3600, false, now);
    EXPECT_EQ(Send(kRequest).answer, Answer::Redirect);
    // The redirect does not wait; the server's first connection shows the background check has
    // begun.
    ASSERT_TRUE(tls_->WaitForConnections(1));
    // The check's answer renews the promise for a year.
    bool renewed = false;
    // Polls every 50 ms for up to 600 turns, 30 s in all, until the promise's expiry reaches at
    // least a year past `now`.
    for (int turn = 0; turn < 600 && !renewed; ++turn) {  // up to 30 s
        const auto promise = checker_->FindPromise("h.example");
        renewed = promise && promise->expiry >= now + 31536000;
        if (!renewed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(renewed);
}

// limitHit yields the loop page before preferences are read, so the exclusion of h.example never
// applies and GetPreferences is never called.
TEST_F(HttpTrafficDecisionTest, FlaggedConnectionGetsTheLoopPageWithoutReadingPreferences) {
    ServeHttps({"h.example"});
    std::wstring message;
    ASSERT_TRUE(preferences_.value.SetExcludedHosts(L"h.example", message));
    SetMode(true, true, true);
    EXPECT_EQ(Send(kRequest, true).answer, Answer::LoopPage);
    EXPECT_EQ(preferences_.calls, 0);
    EXPECT_EQ(Counters(), (std::vector<uint64_t>{0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(tls_->Connections(), 0);
}

}  // namespace
}  // namespace hbt

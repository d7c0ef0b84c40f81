// The HTTPS check's last step in Strict Mode: what the handshake with a real
// loopback server negotiated, judged by the TLS policy, for fresh and for
// cached answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "https_check/https_cache_file.h"
#include "https_check/https_checker.h"
#include "rules/preferences.h"
#include "tests/https_check/checker_fixture.h"
#include "tests/https_check/test_server.h"

namespace hbt {
namespace {

using ::testing::AnyOf;
using ::testing::Contains;
using ::testing::Not;

// Used as certificate name, both host arguments of each check and, doubled with a slash, the cache
// key.
constexpr const char* kHost = "site.example";
// Code of the suite the limited server offers, as the refused-suite message names it.
constexpr uint16_t kEcdsaAes128Gcm = 0xC02B;

// bestEffort selects Best-Effort Mode; a non-empty overrides map switches the cipher check to
// custom over an allow-all base, so only the listed suites change.
Preferences Policy(bool bestEffort, std::vector<uint16_t> allowed, std::map<uint16_t, bool> overrides = {}) {
    Preferences p;
    p.allowInsecureIfNoHttps = bestEffort;
    p.allowedSslVersions = std::move(allowed);
    p.checkEncMethod = overrides.empty() ? kCipherAllowAll : kCipherCustom;
    p.cipherBaseMode = kCipherAllowAll;
    p.cipherOverrides = std::move(overrides);
    return p;
}

// A loopback TLS server with a certificate for kHost from the shared test PKI, answering with
// status 200.
std::unique_ptr<test::TestServer> ServerSpeaking(const test::ServerTlsOptions& tls) {
    return std::make_unique<test::TestServer>(test::HttpsHandler(
        test::MakeServerContext(test::SharedPki().Issue({.names = {kHost}}), tls), test::HttpReply(200)));
}

class HttpsCheckTlsPolicyTest : public test::CheckerFixture {
protected:
    void MakeChecker(uint16_t port) {
        HttpsCheckerOptions options;
        options.httpsPort = port;
        CreateChecker(options);
    }

    // Check's return value says whether the answer came from the cache; it is stored through
    // fromCache only when a pointer is given.
    HttpsCheckResult Check(const test::TestServer& server, const Preferences& preferences, bool* fromCache = nullptr) {
        HttpsCheckResult result;
        const bool cached = checker_->Check(result, kHost, kHost, server.Address(), "", 0, false, preferences, false);
        if (fromCache) *fromCache = cached;
        return result;
    }

};

// The caller's answer comes once the certificate is verified, or with the
// whole check when the last step was over by then; the policy step follows
// either in Strict Mode.
TEST_F(HttpsCheckTlsPolicyTest, LastStepJudgesWhatTheHandshakeNegotiated) {
    struct Case {
        const char* name;
        test::ServerTlsOptions server;
        Preferences preferences;
        bool available;
        const char* policyText;  // none in Best-Effort Mode
    };
    // At most TLS 1.2 with one ECDSA AES-128-GCM suite, so the version and suite the policy sees
    // are known in advance.
    const test::ServerTlsOptions tls12Aes128{.maxVersion = TLS1_2_VERSION, .cipherList = "ECDHE-ECDSA-AES128-GCM-SHA256"};
    const Case cases[] = {
        {"allowed", {}, Policy(false, {kVersionTls12, kVersionTls13}), true, "TLS policy check succeeded"},
        {"refused version", tls12Aes128, Policy(false, {kVersionTls13}), false,
         "TLS policy check failed (TLS 1.2 is not allowed)"},
        {"refused suite", tls12Aes128, Policy(false, {kVersionTls12}, {{kEcdsaAes128Gcm, false}}), false,
         "TLS policy check failed (cipher suite 0xC02B TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 is not allowed)"},
        {"Best-Effort Mode has no such step", tls12Aes128, Policy(true, {kVersionTls13}), true, nullptr},
    };
    const auto stepBeforePolicy = AnyOf("Check SSL certificate succeeded", "no HTTP deadloop detected");
    for (const Case& c : cases) {
        const auto server = ServerSpeaking(c.server);
        HttpsCheckerOptions options;
        // Without the cache each case makes its own handshake; the checker is rebuilt because each
        // server has its own port.
        options.useCache = false;
        options.httpsPort = server->Port();
        checker_ = CHttpsChecker::Create(options);
        const HttpsCheckResult result = Check(*server, c.preferences);
        EXPECT_EQ(result.available, c.available) << c.name;
        ASSERT_GE(result.messages.size(), 2u) << c.name;
        // In Best-Effort Mode the last message is the step that precedes the policy, and it
        // succeeded.
        if (c.policyText == nullptr) {
            EXPECT_THAT(result.messages.back().text, stepBeforePolicy) << c.name;
            EXPECT_TRUE(result.messages.back().ok) << c.name;
            continue;
        }
        // In Strict Mode the policy message comes last with its second field equal to the expected
        // availability, right after the certificate or loop step.
        EXPECT_EQ(result.messages.back(), (CheckMessage{true, c.available, c.policyText})) << c.name;
        EXPECT_THAT(result.messages[result.messages.size() - 2].text, stepBeforePolicy) << c.name;
    }
}

TEST_F(HttpsCheckTlsPolicyTest, CachedAnswerIsJudgedByThePolicyInForce) {
    const auto server = ServerSpeaking({.maxVersion = TLS1_2_VERSION, .cipherList = "ECDHE-ECDSA-AES128-GCM-SHA256"});
    MakeChecker(server->Port());
    // The first Strict Mode check refuses TLS 1.2 and leaves the handshake's answer behind.
    EXPECT_FALSE(Check(*server, Policy(false, {kVersionTls13})).available);
    checker_->WaitForRunningChecks();  // the answer is kept once the last step is over
    ++now_;

    bool fromCache = false;
    HttpsCheckResult result = Check(*server, Policy(false, {kVersionTls12, kVersionTls13}), &fromCache);
    // The stored answer is judged again: allowing TLS 1.2 makes it available without a new
    // connection.
    EXPECT_TRUE(fromCache);
    EXPECT_TRUE(result.available) << "a wider policy counts at once";
    EXPECT_EQ(result.messages.back().text, "TLS policy check succeeded");

    result = Check(*server, Policy(true, {kVersionTls13}), &fromCache);
    EXPECT_TRUE(fromCache);
    EXPECT_TRUE(result.available) << "so does the switch to Best-Effort Mode";
    EXPECT_THAT(result.messages, Not(Contains(CheckMessage{true, false, "TLS policy check failed (TLS 1.2 is not allowed)"})));
    // All three checks used a single connection to the server.
    EXPECT_EQ(server->Connections(), 1);

    checker_->StopChecks();  // the file gets the last changes
    HttpsCacheAnswers answers;
    ASSERT_TRUE(LoadHttpsCacheFile(CachePath(), answers));
    // The file keeps the negotiated version and suite with available true, though the first
    // verdict was false, so the policy applies at lookup, not when storing.
    EXPECT_EQ(answers, (HttpsCacheAnswers{{"site.example/site.example", {true, 0x0303, kEcdsaAes128Gcm}}}));
}

TEST_F(HttpsCheckTlsPolicyTest, OlderFileEntryIsCheckedAgainInStrictModeOnly) {
    const auto server = ServerSpeaking({.maxVersion = TLS1_2_VERSION});
    ASSERT_TRUE(SaveHttpsCacheFile(CachePath(), {{"site.example/site.example", {true}}}));
    MakeChecker(server->Port());
    // Waiting for the file makes sure its entry is loaded before the first check.
    checker_->WaitForCacheFile();

    bool fromCache = true;
    HttpsCheckResult result = Check(*server, Policy(false, {kVersionTls13}), &fromCache);
    // In Strict Mode that entry is not answered from the cache; a new handshake runs and the
    // policy refuses TLS 1.2.
    EXPECT_FALSE(fromCache);
    EXPECT_FALSE(result.available);
    EXPECT_EQ(result.messages.back().text, "TLS policy check failed (TLS 1.2 is not allowed)");
    EXPECT_EQ(server->Connections(), 1);

    checker_->StopChecks();  // its last changes go to the file before the test writes it anew
    ASSERT_TRUE(SaveHttpsCacheFile(CachePath(), {{"other.example/other.example", {true}}}));
    MakeChecker(server->Port());
    checker_->WaitForCacheFile();
    HttpsCheckResult bestEffort;
    // Best-Effort Mode, even with no allowed version, takes the file's entry as it is, so the call
    // reports a cached answer.
    EXPECT_TRUE(checker_->Check(bestEffort, "other.example", "other.example", server->Address(), "", 0, false,
                                Policy(true, {}), false));
    EXPECT_TRUE(bestEffort.available);
    EXPECT_EQ(bestEffort.messages.front().text, "Result from file cache");
}

}  // namespace
}  // namespace hbt

/*
 * Implements the TLS policy that the header describes. A version list passes when any offered
 * version equals an allowed one, or when version and allowed value AND to the TLS 1.3 draft mask.
 * A cipher suite passes by its override, by its catalogue level against the threshold, or by the
 * rule for unknown codes. JudgeNegotiatedTls applies both checks to a server's single choice.
 * Every check answers true once allowInsecureIfNoHttps is set.
 */
#include "tls_policy/cipher_policy.h"

#include <cstdio>

#include "tls_policy/cipher_suite_catalogue.h"

namespace hbt {
namespace {
constexpr int32_t kSafeOnly = 2;
constexpr int32_t kCustom = 128;
constexpr uint16_t kTls13DraftMask = 0x7F00;
}  // namespace

bool IsCipherSuiteAllowed(int32_t policyKind, int32_t baseLevel, const std::map<uint16_t, bool>& overrides,
                          uint16_t code) {
    // Kinds 1, 0 and negative values all land here.
    if (policyKind < kSafeOnly) return true;
    int32_t threshold = policyKind;
    if (policyKind == kCustom) {
        // An override decides outright, even against the catalogue level.
        if (const auto it = overrides.find(code); it != overrides.end()) return it->second;
        threshold = baseLevel;
    }
    // Example: kind 128 with baseLevel 3 and a suite catalogued at level 2 gives 2 >= 3, so the
    // suite is refused.
    if (const CipherSuiteInfo* row = FindCipherSuite(code)) return row->level >= threshold;
    // An uncatalogued code passes under kind 2 or a custom base of 2 or less, and is refused under
    // 3.
    return threshold <= kSafeOnly;
}

bool TlsPolicyAllowsVersions(const Preferences& preferences, std::span<const uint16_t> versions) {
    if (preferences.allowInsecureIfNoHttps) return true;
    for (uint16_t a : preferences.allowedSslVersions) {
        for (uint16_t v : versions) {
            // Example: allowed 0x7F00 and offered 0x7F17 give 0x7F00, so a draft passes. Allowed
            // 0x0303 and offered 0x7F17 give 0x0303, which matches neither test.
            if (v == a || (v & a) == kTls13DraftMask) return true;
        }
    }
    return false;
}

bool TlsPolicyAllowsCipherSuite(const Preferences& preferences, uint16_t code) {
    return preferences.allowInsecureIfNoHttps ||
           IsCipherSuiteAllowed(preferences.checkEncMethod, preferences.cipherBaseMode, preferences.cipherOverrides,
                                code);
}

TlsPolicyVerdict JudgeNegotiatedTls(const Preferences& preferences, uint16_t version, uint16_t cipherSuite) {
    if (!TlsPolicyAllowsVersions(preferences, std::span(&version, 1))) return TlsPolicyVerdict::kVersionRefused;
    if (!TlsPolicyAllowsCipherSuite(preferences, cipherSuite)) return TlsPolicyVerdict::kCipherSuiteRefused;
    return TlsPolicyVerdict::kAllowed;
}

std::string CipherSuiteText(uint16_t code) {
    char hex[8];
    // Eight bytes hold the four digits and the terminator; 0x000A becomes "000A".
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(code));
    return std::string("cipher suite 0x") + hex + " " + CipherSuiteName(code);
}

}  // namespace hbt

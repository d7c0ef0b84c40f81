/*
 * Loads the preferences record from the settings store key by key, applying defaults and range
 * checks, and turns a record back into an ordered list of section, name and value entries that
 * saving writes. LoadPreferences resets the record and then fills it through helpers for the
 * lists, the version set and the cipher mode. StoredPreferenceValues alone fixes which values are
 * stored and in what order. SavePreferences, ChangedPreferenceValues and SavePreferenceValues all
 * rely on that order, and ChangedPreferenceValues compares two such lists position by position.
 * The file also parses and formats the legacy comma-separated version list and the "base+hex-hex"
 * custom cipher text.
 */
#include "rules/preferences_storage.h"

#include <algorithm>
#include <array>

#include "text/hex_digit.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

// Pairs a version code with its own store key and the value GetInt returns when that key is
// absent.
struct VersionKey {
    uint16_t code;
    const char* name;
    int32_t defaultValue;
};

// The early TLS 1.3 code has no key of its own; it follows "allowTls13".
constexpr std::array<VersionKey, 6> kVersionKeys{{
    {kVersionSsl2, "allowSsl2", 0},
    {kVersionSsl3, "allowSsl3", 0},
    {kVersionTls10, "allowTls10", 2},
    {kVersionTls11, "allowTls11", 2},
    {kVersionTls12, "allowTls12", 2},
    {kVersionTls13, "allowTls13", 2},
}};
// Saving writes each version key only as 0 or 1 through AsInt, while the TLS keys default to 2.
// Reading 2 back is therefore taken to mean the key was never stored.
constexpr int32_t kVersionKeyNeverStored = 2;

bool IsDecimalDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Reads an unsigned number at pos; nullopt when no digit is there or it
// exceeds `limit`.
std::optional<uint32_t> ReadNumber(std::wstring_view text, std::size_t& pos, int base, uint32_t limit) {
    // Remembers where reading began, so a call that consumes no digit can be told apart from one
    // that reads "0".
    const std::size_t start = pos;
    uint32_t value = 0;
    while (pos < text.size()) {
        // The loop ends at the first character whose digit value is negative, leaving pos on it.
        // For "770,x" in base 10, the result is 770 and pos rests on the comma.
        const int digit = base == 16 ? HexDigitValue(text[pos]) : (IsDecimalDigit(text[pos]) ? text[pos] - L'0' : -1);
        if (digit < 0) break;
        value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
        // The limit is checked after every digit, so the value never grows past limit times base
        // plus a digit before it is rejected. With limit 3, "12" fails at its second digit, and
        // pos is left on that digit.
        if (value > limit) return std::nullopt;
        ++pos;
    }
    // An empty text, or one starting with a separator, yields nullopt rather than 0.
    if (pos == start) return std::nullopt;
    return value;
}

// Each list is read as text and parsed through the Preferences setter, whose error message is
// discarded. The raw text is then stored beside the parsed form, so saving writes back exactly
// what was read.
void ReadLists(const SettingsStore& store, Preferences& p) {
    std::wstring ignored;
    const auto ports = store.GetString(kSectionSettings, "httpPorts", kDefaultHttpPorts);
    const auto applications = store.GetString(kSectionSettings, "excludeApplications", L"");
    const auto hosts = store.GetString(kSectionSettings, "excludeHosts", L"");
    // A stored list that does not parse keeps its text; its parsed form stays empty.
    p.SetHttpPorts(ports, ignored);
    p.SetExcludedApplications(applications, ignored);
    p.SetExcludedHosts(hosts, ignored);
    p.httpPortsText = ports;
    p.excludeApplicationsText = applications;
    p.excludeHostsText = hosts;
    const auto forwarded = store.GetString(kSectionSettings, "forwardedInterfaces", kDefaultForwardedInterfaces);
    p.SetForwardedInterfaces(forwarded, ignored);
    p.forwardedInterfacesText = forwarded;
    const auto checks = store.GetString(kSectionSettings, "connectivityCheckHosts", kDefaultConnectivityCheckHosts);
    p.SetConnectivityCheckHosts(checks, ignored);
    p.connectivityCheckHostsText = checks;
    const auto modes = store.GetString(kSectionSettings, "applicationModes", L"");
    p.SetApplicationModes(modes, ignored);
    p.applicationModesText = modes;
}

// A std::map keyed by code makes the loop below visit codes in ascending order, so
// allowedSslVersions comes out sorted.
void ReadVersions(const SettingsStore& store, Preferences& p) {
    std::map<uint16_t, int32_t> values;
    for (const auto& key : kVersionKeys) values[key.code] = store.GetInt(kSectionSettings, key.name, key.defaultValue);
    // The early TLS 1.3 code has no key of its own and takes the TLS 1.3 value. Any nonzero value
    // allows a code, including the never-stored default 2.
    values[kVersionTls13Early] = values[kVersionTls13];
    bool tlsKeyStored = false;
    for (const auto& [code, value] : values) {
        if (value != 0) p.allowedSslVersions.push_back(code);
        // If even one TLS-or-later key holds something other than 2, the per-version keys decide
        // and the legacy text is ignored.
        if (code >= kVersionTls10 && value != kVersionKeyNeverStored) tlsKeyStored = true;
    }
    const auto legacy = store.GetString(kSectionSettings, "allowedSslVersions", kDefaultAllowedSslVersionsText);
    // On a fresh store every TLS key reads 2, so the default legacy text is parsed and replaces
    // the key-based list. After any save, the written 0/1 keys take over.
    if (legacy.empty() || tlsKeyStored) return;
    // A legacy text without a single readable code keeps the defaults rather
    // than cutting every TLS connection.
    if (auto versions = ParseLegacyVersionList(legacy); !versions.empty()) p.allowedSslVersions = std::move(versions);
}

// Any stored value other than the two accepted base modes, or a custom one whose options fail to
// parse, leaves both fields at safe-only with no overrides.
void ReadCipherMode(const SettingsStore& store, Preferences& p) {
    const int32_t stored = store.GetInt(kSectionSettings, "checkEncMethod", kCipherAllowAll);
    p.checkEncMethod = p.cipherBaseMode = kCipherSafeOnly;
    if (stored == kCipherAllowAll || stored == kCipherSafeOnlyFf) {
        p.checkEncMethod = p.cipherBaseMode = stored;
    } else if (stored == kCipherCustom) {
        // A custom mode counts only when its option text parses. The parsed base mode then becomes
        // cipherBaseMode and its overrides are taken over.
        if (auto policy = ParseCustomCipherOptions(store.GetString(kSectionSettings, "customCipherOptions", L""))) {
            p.checkEncMethod = kCipherCustom;
            p.cipherBaseMode = policy->baseMode;
            p.cipherOverrides = std::move(policy->overrides);
        }
    }
}

int32_t AsInt(bool value) { return value ? 1 : 0; }

// Writes each entry according to which alternative its variant holds: an int32_t goes through
// SetInt, a wide string through SetString.
void WriteValues(SettingsStore& store, const std::vector<StoredPreferenceValue>& values) {
    for (const auto& value : values) {
        if (const auto* number = std::get_if<int32_t>(&value.value)) {
            store.SetInt(value.section, value.name, *number);
        } else {
            store.SetString(value.section, value.name, std::get<std::wstring>(value.value));
        }
    }
}

}  // namespace

void LoadPreferences(const SettingsStore& store, Preferences& p) {
    // The reset is needed because ReadVersions appends to allowedSslVersions; without it, a reload
    // would add codes to the old list.
    p = Preferences();  // every field comes from the store or its default
    ReadLists(store, p);
    p.checkBeforeRedirect = store.GetInt(kSectionSettings, "checkBeforeRedirect", 1) != 0;
    p.autoRedirect = store.GetInt(kSectionSettings, "autoRedirect", 1) != 0;
    p.logLevel = store.GetInt(kSectionSettings, "logLevel", 2);
    p.logFileLevel = store.GetInt(kSectionSettings, "logFileLevel", 2);
    p.logPath = store.GetString(kSectionSettings, "logPath", L"");
    p.excludeCertReq = store.GetInt(kSectionSettings, "excludeCertReq", 1) != 0;
    p.allowInsecureIfNoHttps = store.GetInt(kSectionSettings, "allowInsecureIfNoHttps", 1) != 0;
    p.updatesCheck = store.GetInt(kSectionSettings, "updatesCheck", 1) != 0;
    p.monitorSslOnAllPorts = store.GetInt(kSectionSettings, "monitorSslOnAllPorts", 0) != 0;
    p.bigCrashDump = store.GetInt(kSectionSettings, "bigCrashDump", 0) != 0;
    p.honorHsts = store.GetInt(kSectionSettings, "honorHsts", 1) != 0;
    p.metricsListen = WideToUtf8(store.GetString(kSectionSettings, "metricsListen", L""));
    p.enforceForwarded = store.GetInt(kSectionSettings, "enforceForwarded", 0) != 0;
    p.leaveLocalNetwork = store.GetInt(kSectionSettings, "leaveLocalNetwork", 0) != 0;
    p.portalCheckUrl = store.GetString(kSectionSettings, "portalCheckUrl", kDefaultPortalCheckUrl);
    // An out-of-range logLevel falls back to 2, its default. An out-of-range logFileLevel falls
    // back to 0, not to its default of 2.
    if (p.logLevel < 0 || p.logLevel > 3) p.logLevel = 2;
    if (p.logFileLevel < 0 || p.logFileLevel > 3) p.logFileLevel = 0;
    // Not read from the store: every load starts with the record disabled.
    p.enabled = false;
    // Must run after the reset above, for the same append reason.
    ReadVersions(store, p);
    ReadCipherMode(store, p);
    p.SysTryIconMessageShown = store.GetInt(kSectionStatus, "SysTryIconMessageShown", 0) != 0;
}

// The order built here is a contract: ChangedPreferenceValues matches entries by index across
// three calls, so the list must not depend on anything but the record's contents.
std::vector<StoredPreferenceValue> StoredPreferenceValues(const Preferences& p) {
    std::vector<StoredPreferenceValue> v;
    auto settings = [&v](const char* name, std::variant<int32_t, std::wstring> value) {
        v.push_back({kSectionSettings, name, std::move(value)});
    };
    settings("httpPorts", p.httpPortsText);
    settings("excludeApplications", p.excludeApplicationsText);
    settings("excludeHosts", p.excludeHostsText);
    settings("checkBeforeRedirect", AsInt(p.checkBeforeRedirect));
    settings("autoRedirect", AsInt(p.autoRedirect));
    settings("excludeCertReq", AsInt(p.excludeCertReq));
    settings("allowInsecureIfNoHttps", AsInt(p.allowInsecureIfNoHttps));
    settings("monitorSslOnAllPorts", AsInt(p.monitorSslOnAllPorts));
    // The version set is written twice, once as legacy text in list order and once as one 0/1 key
    // per entry of kVersionKeys. The early TLS 1.3 code appears only in the text.
    settings("allowedSslVersions", FormatVersionList(p.allowedSslVersions));
    for (const auto& key : kVersionKeys) {
        const bool allowed = std::find(p.allowedSslVersions.begin(), p.allowedSslVersions.end(), key.code) !=
                             p.allowedSslVersions.end();
        settings(key.name, AsInt(allowed));
    }
    // Outside custom mode an empty option text is stored, so a stale policy is not left behind.
    settings("customCipherOptions", p.checkEncMethod == kCipherCustom
                                        ? FormatCustomCipherOptions({p.cipherBaseMode, p.cipherOverrides})
                                        : std::wstring());
    settings("checkEncMethod", p.checkEncMethod);
    settings("logLevel", p.logLevel);
    settings("logFileLevel", p.logFileLevel);
    settings("logPath", p.logPath);
    // The only value that goes to the Status section; every other entry uses Settings.
    v.push_back({kSectionStatus, "SysTryIconMessageShown", AsInt(p.SysTryIconMessageShown)});
    settings("updatesCheck", AsInt(p.updatesCheck));
    settings("honorHsts", AsInt(p.honorHsts));
    settings("metricsListen", Utf8ToWide(p.metricsListen));
    settings("enforceForwarded", AsInt(p.enforceForwarded));
    settings("forwardedInterfaces", p.forwardedInterfacesText);
    settings("applicationModes", p.applicationModesText);
    settings("leaveLocalNetwork", AsInt(p.leaveLocalNetwork));
    settings("connectivityCheckHosts", p.connectivityCheckHostsText);
    settings("portalCheckUrl", p.portalCheckUrl);
    return v;
}

bool SavePreferences(SettingsStore& store, const Preferences& preferences) {
    WriteValues(store, StoredPreferenceValues(preferences));
    return store.Save();
}

// Compares the stored forms rather than the records, so a change counts only if it alters what
// would be written.
std::vector<StoredPreferenceValue> ChangedPreferenceValues(const Preferences& before, const Preferences& after) {
    // The list's order follows how it was loaded or edited; only its members matter.
    auto sortedVersions = [](Preferences p) {
        std::sort(p.allowedSslVersions.begin(), p.allowedSslVersions.end());
        return p;
    };
    // Both records are compared with their version lists sorted, so [b, a] against [a, b] reports
    // no change. When the set does differ, the entry is taken from the unsorted `written` list,
    // keeping after's own order in the saved text.
    const std::vector<StoredPreferenceValue> old = StoredPreferenceValues(sortedVersions(before));
    const std::vector<StoredPreferenceValue> now = StoredPreferenceValues(sortedVersions(after));
    const std::vector<StoredPreferenceValue> written = StoredPreferenceValues(after);
    std::vector<StoredPreferenceValue> changed;
    // All three lists come from StoredPreferenceValues, so they have equal length and matching
    // names at each index.
    for (std::size_t i = 0; i < now.size(); ++i) {
        if (old[i].value != now[i].value) changed.push_back(written[i]);
    }
    return changed;
}

bool SaveChangedPreferences(SettingsStore& store, const Preferences& before, const Preferences& after) {
    // Save runs even when nothing changed and the list is empty.
    return SavePreferenceValues(store, ChangedPreferenceValues(before, after));
}

bool SavePreferenceValues(SettingsStore& store, const std::vector<StoredPreferenceValue>& values) {
    WriteValues(store, values);
    return store.Save();
}

// Codes must be decimal and separated by bare commas, with no spaces. Text after the first
// unreadable item is dropped, so "1,x,2" gives [1].
std::vector<uint16_t> ParseLegacyVersionList(std::wstring_view text) {
    std::vector<uint16_t> versions;
    std::size_t pos = 0;
    while (true) {
        // Reading stops at the first number that is missing, zero or too large.
        const auto code = ReadNumber(text, pos, 10, 0xFFFF);
        if (!code || *code == 0) break;
        versions.push_back(static_cast<uint16_t>(*code));
        // Codes are not de-duplicated. A text holding both kVersionTls11 and kVersionTls13 yields
        // kVersionTls13 twice.
        if (*code == kVersionTls11) {
            versions.push_back(kVersionTls13);
            versions.push_back(kVersionTls13Early);
        }
        // A trailing comma, as FormatVersionList writes it, leads to one more ReadNumber at the
        // end of the text. That read fails and ends the loop cleanly.
        if (pos >= text.size() || text[pos] != L',') break;
        ++pos;
    }
    return versions;
}

// An empty list gives an empty text. On load, an empty legacy text is skipped, leaving the
// key-based list in place.
std::wstring FormatVersionList(const std::vector<uint16_t>& versions) {
    std::wstring text;
    for (uint16_t code : versions) text += std::to_wstring(code) + L",";
    return text;
}

std::optional<CustomCipherPolicy> ParseCustomCipherOptions(std::wstring_view text) {
    std::size_t pos = 0;
    // The base mode must be a decimal from 1 to 3, since zero and anything above the limit are
    // rejected. A bare "2" parses to a policy with no overrides.
    const auto base = ReadNumber(text, pos, 10, 3);
    if (!base || *base == 0) return std::nullopt;
    CustomCipherPolicy policy;
    policy.baseMode = static_cast<int32_t>(*base);
    while (pos < text.size()) {
        const wchar_t sign = text[pos++];
        // A sign with no hex digits after it, as in "2+", or any other character in a sign
        // position, makes the whole text invalid.
        if (sign != L'+' && sign != L'-') return std::nullopt;
        const auto code = ReadNumber(text, pos, 16, 0xFFFF);
        if (!code) return std::nullopt;
        // A later entry for the same code replaces an earlier one.
        policy.overrides[static_cast<uint16_t>(*code)] = sign == L'+';
    }
    return policy;
}

// Overrides come out in ascending code order, because the map iterates that way. The base mode is
// not checked here, though ParseCustomCipherOptions accepts only 1 to 3.
std::wstring FormatCustomCipherOptions(const CustomCipherPolicy& policy) {
    static const wchar_t kHex[] = L"0123456789abcdef";
    std::wstring text = std::to_wstring(policy.baseMode);
    for (const auto& [code, allowed] : policy.overrides) {
        text += allowed ? L'+' : L'-';
        std::wstring hex;
        uint32_t rest = code;
        // Builds lowercase hex without leading zeros by prepending the low nibble each round.
        // 0xc02f grows as "f", "2f", "02f", "c02f". The do-while writes "0" for code 0.
        do {
            hex.insert(hex.begin(), kHex[rest & 0xF]);
            rest >>= 4;
        } while (rest != 0);
        text += hex;
    }
    return text;
}

}  // namespace hbt

/*
 * Decides whether a text value may be stored under a preference key and, if so, writes it into a
 * Preferences record. SetPreference looks the key up in a single table whose entries hold a
 * section, a name, a setter and a TLS-policy flag. It runs the setter on a copy and hands the copy
 * back only when the setter accepts, so a refused value leaves the caller's record as it was. The
 * setters share small readers for digits, 0/1 flags and log levels. Templates over member pointers
 * turn one reader into a separate setter for each field.
 */
#include "tools/prefs_editor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "rules/listen_address.h"
#include "rules/preferences_storage.h"
#include "text/text_conversion.h"

namespace hbt::ctl {
namespace {

using Setter = bool (*)(Preferences&, const std::wstring&, std::wstring&);

// One row of the key table. A key matches either the bare name or "section/name".
struct Editable {
    const char* section;
    const char* name;
    Setter set;
    bool tlsPolicy = false;  // applies in Strict Mode only
};

// The only codes SetVersions accepts; any other number is refused, even if it is well formed.
constexpr std::array<uint16_t, 7> kKnownVersions{kVersionSsl2,  kVersionSsl3,  kVersionTls10,     kVersionTls11,
                                                 kVersionTls12, kVersionTls13, kVersionTls13Early};

// Reads plain decimal digits only, with no sign and no spaces. At most 9 digits means the result
// is at most 999,999,999, which fits in int32_t without overflow. "007" reads as 7, while "" and
// "-1" give nullopt.
std::optional<int32_t> ReadSmallNumber(const std::wstring& value) {
    if (value.empty() || value.size() > 9) return std::nullopt;
    int32_t n = 0;
    for (wchar_t c : value) {
        if (c < L'0' || c > L'9') return std::nullopt;
        n = n * 10 + (c - L'0');
    }
    return n;
}

// Only the exact texts "0" and "1" are accepted, so "true", " 1" or "01" are refused and out is
// left unchanged.
bool ReadBool(const std::wstring& value, bool& out, std::wstring& message) {
    if (value != L"0" && value != L"1") {
        message = L"Expected 0 or 1.";
        return false;
    }
    out = value == L"1";
    return true;
}

// Leading zeros pass through ReadSmallNumber, so "03" is stored as 3, while "4" or "" are refused.
bool ReadLevel(const std::wstring& value, int32_t& out, std::wstring& message) {
    const auto n = ReadSmallNumber(value);
    if (!n || *n > 3) {
        message = L"Expected a log level from 0 to 3 (0 None, 1 Errors Only, 2 Normal, 3 Verbose).";
        return false;
    }
    out = *n;
    return true;
}

// The member pointer is a template argument, so each instantiation is a plain function that fits
// the Setter pointer type used in the table.
template <bool Preferences::*Field>
bool SetBool(Preferences& p, const std::wstring& value, std::wstring& message) {
    return ReadBool(value, p.*Field, message);
}

template <int32_t Preferences::*Field>
bool SetLevel(Preferences& p, const std::wstring& value, std::wstring& message) {
    return ReadLevel(value, p.*Field, message);
}

// "769,771" or "769,771," as shown; every code must be a known protocol version.
bool SetVersions(Preferences& p, const std::wstring& value, std::wstring& message) {
    // The list is built separately and assigned only at the end, so a bad item leaves
    // allowedSslVersions untouched. An empty value yields an empty list and clears every version.
    std::vector<uint16_t> versions;
    std::wstring_view rest = value;
    // Only one trailing comma is dropped. An empty item in the middle, as in "769,,771", reaches
    // ReadSmallNumber as "" and is refused.
    if (!rest.empty() && rest.back() == L',') rest.remove_suffix(1);
    while (!rest.empty()) {
        const auto comma = rest.find(L',');
        const std::wstring item(rest.substr(0, comma));
        const auto code = ReadSmallNumber(item);
        if (!code || std::find(kKnownVersions.begin(), kKnownVersions.end(), *code) == kKnownVersions.end()) {
            message = L"Unknown protocol version code \"" + item +
                      L"\"; known codes are 512, 768, 769, 770, 771, 772 and 32512.";
            return false;
        }
        // Duplicates are dropped, and the order of first appearance is kept: "771,769,771" stores
        // 771 then 769.
        if (std::find(versions.begin(), versions.end(), *code) == versions.end())
            versions.push_back(static_cast<uint16_t>(*code));
        // When no comma is left, the last item has been read and rest becomes empty, which ends
        // the loop.
        rest = comma == std::wstring_view::npos ? std::wstring_view() : rest.substr(comma + 1);
    }
    p.allowedSslVersions = std::move(versions);
    return true;
}

// One per-version key: adds or removes its code (TLS 1.3 brings its early code along).
template <uint16_t Code>
bool SetVersionKey(Preferences& p, const std::wstring& value, std::wstring& message) {
    bool allowed = false;
    if (!ReadBool(value, allowed, message)) return false;
    std::vector<uint16_t> codes{Code};
    // Code is a template constant, so only the kVersionTls13 instantiation ever adds or removes
    // kVersionTls13Early with it.
    if (Code == kVersionTls13) codes.push_back(kVersionTls13Early);
    auto& list = p.allowedSslVersions;
    for (uint16_t code : codes) {
        const bool present = std::find(list.begin(), list.end(), code) != list.end();
        // Adding appends at the end, and only if the code is absent. Removing erases every copy,
        // so repeated 0 or 1 values change nothing further.
        if (allowed && !present) list.push_back(code);
        if (!allowed) list.erase(std::remove(list.begin(), list.end(), code), list.end());
    }
    return true;
}

bool SetCipherMode(Preferences& p, const std::wstring& value, std::wstring& message) {
    const auto mode = ReadSmallNumber(value);
    if (!mode || (*mode != kCipherAllowAll && *mode != kCipherSafeOnly && *mode != kCipherSafeOnlyFf &&
                  *mode != kCipherCustom)) {
        message = L"Expected a cipher suite mode: 1 (Allow All), 2 (Allow Safe Only), 3 (Allow Safe Only with FF) "
                  L"or 128 (Custom).";
        return false;
    }
    // Choosing custom keeps any existing overrides. Its base mode is kept if it lies within
    // kCipherAllowAll..kCipherSafeOnlyFf and is otherwise reset to kCipherSafeOnly.
    if (*mode == kCipherCustom) {
        // A custom policy starts from the predefined mode in force.
        if (p.cipherBaseMode < kCipherAllowAll || p.cipherBaseMode > kCipherSafeOnlyFf) p.cipherBaseMode = kCipherSafeOnly;
    } else {
        // A predefined mode drops the overrides, so switching back to custom later starts from an
        // empty override list.
        p.cipherBaseMode = *mode;
        p.cipherOverrides.clear();
    }
    p.checkEncMethod = *mode;
    return true;
}

// The stored syntax; a custom policy only means something in mode 128, so
// setting one selects that mode.
bool SetCustomCipherOptions(Preferences& p, const std::wstring& value, std::wstring& message) {
    // On a parse failure nothing is written. On success, mode, base and overrides are all replaced
    // together.
    auto policy = ParseCustomCipherOptions(value);
    if (!policy) {
        message = L"Incorrect custom cipher options: expected the base mode 1, 2 or 3, then \"+\" (allowed) or "
                  L"\"-\" (disabled) and a hexadecimal cipher suite code per entry, for example 2-5+c02f.";
        return false;
    }
    p.checkEncMethod = kCipherCustom;
    p.cipherBaseMode = policy->baseMode;
    p.cipherOverrides = std::move(policy->overrides);
    return true;
}

// An http:// address, or nothing to look for no portal.
bool SetPortalCheckUrl(Preferences& p, const std::wstring& value, std::wstring& message) {
    if (!value.empty() && (value.rfind(L"http://", 0) != 0 || value.size() == 7 || value.find(L' ') != std::wstring::npos)) {
        message = L"Expected an http:// address, for example http://nmcheck.gnome.org/check_network_status.txt, or "
                  L"nothing to look for no captive portal.";
        return false;
    }
    p.portalCheckUrl = value;
    return true;
}

// Any text is stored, including an empty one.
bool SetLogPath(Preferences& p, const std::wstring& value, std::wstring&) {
    p.logPath = value;
    return true;
}

bool SetMetricsListen(Preferences& p, const std::wstring& value, std::wstring& message) {
    // Stored as UTF-8. An empty value skips ParseListenAddress and is kept, while any other text
    // must parse as a listen address.
    const std::string text = WideToUtf8(value);
    if (!text.empty() && !ParseListenAddress(text)) {
        message = Utf8ToWide(std::string(kListenAddressExpected) + " An empty value serves no metrics.");
        return false;
    }
    p.metricsListen = text;
    return true;
}

// These wrappers only adapt the Preferences member functions to the Setter shape; those members do
// the parsing and fill the message themselves.
bool SetPorts(Preferences& p, const std::wstring& value, std::wstring& message) {
    return p.SetHttpPorts(value, message);
}
bool SetApplications(Preferences& p, const std::wstring& value, std::wstring& message) {
    return p.SetExcludedApplications(value, message);
}
bool SetHosts(Preferences& p, const std::wstring& value, std::wstring& message) {
    return p.SetExcludedHosts(value, message);
}
bool SetInterfaces(Preferences& p, const std::wstring& value, std::wstring& message) {
    return p.SetForwardedInterfaces(value, message);
}
bool SetApplicationModes(Preferences& p, const std::wstring& value, std::wstring& message) {
    return p.SetApplicationModes(value, message);
}
bool SetConnectivityCheckHosts(Preferences& p, const std::wstring& value, std::wstring& message) {
    return p.SetConnectivityCheckHosts(value, message);
}

// Each name appears once, so the scan in FindEditable cannot match two rows. Rows marked true are
// the ones IsTlsPolicyKey reports. SysTryIconMessageShown is the one key that lives in
// kSectionStatus, so its long form is "<status section>/SysTryIconMessageShown".
const Editable kEditables[] = {
    {kSectionSettings, "httpPorts", SetPorts},
    {kSectionSettings, "excludeApplications", SetApplications},
    {kSectionSettings, "excludeHosts", SetHosts},
    {kSectionSettings, "checkBeforeRedirect", SetBool<&Preferences::checkBeforeRedirect>},
    {kSectionSettings, "autoRedirect", SetBool<&Preferences::autoRedirect>},
    {kSectionSettings, "excludeCertReq", SetBool<&Preferences::excludeCertReq>},
    {kSectionSettings, "allowInsecureIfNoHttps", SetBool<&Preferences::allowInsecureIfNoHttps>},
    {kSectionSettings, "monitorSslOnAllPorts", SetBool<&Preferences::monitorSslOnAllPorts>},
    {kSectionSettings, "allowedSslVersions", SetVersions, true},
    {kSectionSettings, "allowSsl2", SetVersionKey<kVersionSsl2>, true},
    {kSectionSettings, "allowSsl3", SetVersionKey<kVersionSsl3>, true},
    {kSectionSettings, "allowTls10", SetVersionKey<kVersionTls10>, true},
    {kSectionSettings, "allowTls11", SetVersionKey<kVersionTls11>, true},
    {kSectionSettings, "allowTls12", SetVersionKey<kVersionTls12>, true},
    {kSectionSettings, "allowTls13", SetVersionKey<kVersionTls13>, true},
    {kSectionSettings, "customCipherOptions", SetCustomCipherOptions, true},
    {kSectionSettings, "checkEncMethod", SetCipherMode, true},
    {kSectionSettings, "logLevel", SetLevel<&Preferences::logLevel>},
    {kSectionSettings, "logFileLevel", SetLevel<&Preferences::logFileLevel>},
    {kSectionSettings, "logPath", SetLogPath},
    {kSectionStatus, "SysTryIconMessageShown", SetBool<&Preferences::SysTryIconMessageShown>},
    {kSectionSettings, "updatesCheck", SetBool<&Preferences::updatesCheck>},
    {kSectionSettings, "honorHsts", SetBool<&Preferences::honorHsts>},
    {kSectionSettings, "metricsListen", SetMetricsListen},
    {kSectionSettings, "enforceForwarded", SetBool<&Preferences::enforceForwarded>},
    {kSectionSettings, "forwardedInterfaces", SetInterfaces},
    {kSectionSettings, "applicationModes", SetApplicationModes},
    {kSectionSettings, "leaveLocalNetwork", SetBool<&Preferences::leaveLocalNetwork>},
    {kSectionSettings, "connectivityCheckHosts", SetConnectivityCheckHosts},
    {kSectionSettings, "portalCheckUrl", SetPortalCheckUrl},
};

// A linear, case-sensitive scan that builds the "section/name" form for each row. It returns
// nullptr when nothing matches.
const Editable* FindEditable(const std::string& key) {
    for (const auto& e : kEditables) {
        if (key == e.name || key == std::string(e.section) + "/" + e.name) return &e;
    }
    return nullptr;
}

}  // namespace

// The message is untouched for an unknown key and filled by the setter on a refusal. The caller's
// preferences change only on kChanged.
EditResult SetPreference(Preferences& preferences, const std::string& key, const std::wstring& value,
                         std::wstring& message) {
    const Editable* editable = FindEditable(key);
    if (!editable) return EditResult::kUnknownKey;
    Preferences changed = preferences;
    if (!editable->set(changed, value, message)) return EditResult::kRefused;
    preferences = std::move(changed);
    return EditResult::kChanged;
}

// Unknown keys count as not TLS policy.
bool IsTlsPolicyKey(const std::string& key) {
    const Editable* editable = FindEditable(key);
    return editable != nullptr && editable->tlsPolicy;
}

// A hand-written help list in table order. It has to be edited along with kEditables, because
// nothing ties the two together.
const char* EditableKeysText() {
    return "httpPorts excludeApplications excludeHosts checkBeforeRedirect autoRedirect excludeCertReq\n"
           "  allowInsecureIfNoHttps monitorSslOnAllPorts allowedSslVersions allowSsl2 allowSsl3 allowTls10\n"
           "  allowTls11 allowTls12 allowTls13 customCipherOptions checkEncMethod logLevel logFileLevel logPath\n"
           "  SysTryIconMessageShown updatesCheck honorHsts metricsListen\n"
           "  enforceForwarded forwardedInterfaces applicationModes leaveLocalNetwork connectivityCheckHosts\n"
           "  portalCheckUrl";
}

}  // namespace hbt::ctl

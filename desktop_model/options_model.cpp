/*
 * Connects the Options dialog's widgets to the preferences record. It maps the cipher mode list
 * index to and from the record's mode fields, and the version check boxes to and from the allowed
 * version list. The checks run by OK parse the list texts and the application modes into the
 * record; each reports the first refusal as the text the user sees. A final copy moves only the
 * edited fields into the live record.
 */
#include "desktop_model/options_model.h"

#include <algorithm>

namespace hbt {

// Any mode without its own entry, unknown values included, shows as Allow All.
int CipherModeIndex(int32_t mode) {
    switch (mode) {
        case kCipherSafeOnly: return kCipherIndexSafeOnly;
        case kCipherSafeOnlyFf: return kCipherIndexSafeOnlyFf;
        case kCipherCustom: return kCipherIndexCustom;
        default: return kCipherIndexAllowAll;
    }
}

void SetCipherModeFromIndex(Preferences& record, int index) {
    if (index == kCipherIndexCustom) {
        record.checkEncMethod = kCipherCustom;
        return;
    }
    // The record keeps a predefined mode as the clamped index plus one. Index 1 stores 2, and a
    // stray index such as 7 clamps to 2 and stores 3.
    const int32_t mode = std::clamp(index, kCipherIndexAllowAll, kCipherIndexSafeOnlyFf) + 1;
    record.checkEncMethod = mode;
    record.cipherBaseMode = mode;
    // The user has agreed to lose them; they must not come back with "Custom".
    record.cipherOverrides.clear();
}

// A listed code without a box is ignored, and a repeated code ticks its box once.
VersionTicks VersionTicksFromList(const std::vector<uint16_t>& versions) {
    VersionTicks ticks{};
    for (std::size_t i = 0; i < kVersionBoxes.size(); ++i) {
        ticks[i] = std::find(versions.begin(), versions.end(), kVersionBoxes[i].code) != versions.end();
    }
    return ticks;
}

std::vector<uint16_t> AllowedVersionsFromTicks(const VersionTicks& ticks) {
    std::vector<uint16_t> versions;
    // Walks the boxes from last to first so the newest version leads. With TLS 1.2 and 1.3 ticked,
    // the result is TLS 1.3, TLS 1.2, then the early TLS 1.3 code.
    for (std::size_t i = kVersionBoxes.size(); i-- > 0;) {
        if (ticks[i]) versions.push_back(kVersionBoxes[i].code);
    }
    if (ticks.back()) versions.push_back(kVersionTls13Early);
    return versions;
}

// The first two boxes are SSL 2 and SSL 3.
bool LegacySslTicked(const VersionTicks& ticks) { return ticks[0] || ticks[1]; }

LegacySslVerdict JudgeLegacySsl(const VersionTicks& ticks, int cipherIndex) {
    if (!LegacySslTicked(ticks)) return LegacySslVerdict::kFine;
    // Safe Only with FF and Custom both refuse legacy SSL, while Allow All and Safe Only leave the
    // choice to the user.
    return cipherIndex >= kCipherIndexSafeOnlyFf ? LegacySslVerdict::kRefused : LegacySslVerdict::kAskUser;
}

std::optional<std::wstring> StoreListTexts(Preferences& record, const std::wstring& applications,
                                           const std::wstring& ports, const std::wstring& hosts) {
    std::wstring message;
    // Stops at the first setter that fails, so the lists after it are not parsed.
    if (!record.SetExcludedApplications(applications, message)) return L"Incorrect applications (" + message + L")";
    if (!record.SetHttpPorts(ports, message)) return L"Incorrect ports (" + message + L")";
    if (!record.SetExcludedHosts(hosts, message)) return L"Incorrect hosts (" + message + L")";
    return std::nullopt;
}

std::vector<TimedExclusionRow> TimedExclusionRows(const Preferences& record, int64_t now) {
    std::vector<TimedExclusionRow> rows;
    for (const TimedExclusion& exclusion : record.timedExclusions) {
        if (!HasEnded(exclusion, now)) rows.push_back({exclusion.host, TimeLeftText(exclusion, now)});
    }
    return rows;
}

std::optional<std::wstring> StoreApplicationModes(Preferences& record, const std::vector<ApplicationMode>& rows) {
    std::vector<ApplicationMode> named;
    for (const ApplicationMode& row : rows) {
        // A row whose pattern is empty or only spaces and tabs is dropped. The rest are formatted
        // into the text form that SetApplicationModes parses.
        if (row.pattern.find_first_not_of(" \t") != std::string::npos) named.push_back(row);
    }
    std::wstring message;
    if (!record.SetApplicationModes(FormatApplicationModes(named), message)) {
        return L"Incorrect modes per application (" + message + L")";
    }
    return std::nullopt;
}

void TakeOptionsFields(Preferences& into, const Preferences& from) {
    // Each list's text and parsed form are both copied, so the live record never pairs one list's
    // text with another's parsed form.
    into.httpPortsText = from.httpPortsText;
    into.httpPorts = from.httpPorts;
    into.excludeApplicationsText = from.excludeApplicationsText;
    into.excludeApplications = from.excludeApplications;
    into.excludeApplicationsLower = from.excludeApplicationsLower;
    into.excludeHostsText = from.excludeHostsText;
    into.excludeHosts = from.excludeHosts;
    into.excludeHostRules = from.excludeHostRules;
    into.timedExclusions = from.timedExclusions;
    into.applicationModesText = from.applicationModesText;
    into.applicationModes = from.applicationModes;
    into.leaveLocalNetwork = from.leaveLocalNetwork;
    into.excludeCertReq = from.excludeCertReq;
    into.monitorSslOnAllPorts = from.monitorSslOnAllPorts;
    into.honorHsts = from.honorHsts;
    into.enforceForwarded = from.enforceForwarded;
    into.forwardedInterfacesText = from.forwardedInterfacesText;
    into.forwardedInterfaces = from.forwardedInterfaces;
    into.allowedSslVersions = from.allowedSslVersions;
    into.checkEncMethod = from.checkEncMethod;
    into.cipherBaseMode = from.cipherBaseMode;
    into.cipherOverrides = from.cipherOverrides;
}

}  // namespace hbt

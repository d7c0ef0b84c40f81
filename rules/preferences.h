#pragma once
// The one record of all user settings. A plain value: copied whole, changed on
// a copy, handed to the core to apply.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sockets/socket_address_slot.h"
#include "rules/application_modes.h"
#include "rules/host_rule.h"
#include "rules/timed_exclusion.h"

namespace hbt {

// Protocol version codes (TLS record-layer versions).
inline constexpr uint16_t kVersionSsl2 = 512;
inline constexpr uint16_t kVersionSsl3 = 768;
inline constexpr uint16_t kVersionTls10 = 769;
inline constexpr uint16_t kVersionTls11 = 770;
inline constexpr uint16_t kVersionTls12 = 771;
inline constexpr uint16_t kVersionTls13 = 772;
inline constexpr uint16_t kVersionTls13Early = 32512;  // admits the draft codes 0x7Fnn

// Cipher suite modes (checkEncMethod).
inline constexpr int32_t kCipherAllowAll = 1;
inline constexpr int32_t kCipherSafeOnly = 2;
inline constexpr int32_t kCipherSafeOnlyFf = 3;
inline constexpr int32_t kCipherCustom = 128;

// A port range packed with the first port in the low half.
constexpr uint32_t MakePortRange(uint16_t first, uint16_t last) {
    return static_cast<uint32_t>(first) | static_cast<uint32_t>(last) << 16;
}
constexpr uint16_t PortRangeFirst(uint32_t range) { return static_cast<uint16_t>(range & 0xFFFF); }
constexpr uint16_t PortRangeLast(uint32_t range) { return static_cast<uint16_t>(range >> 16); }

struct Preferences {
    // HTTP ports: the text as typed and its ranges.
    std::wstring httpPortsText;
    std::vector<uint32_t> httpPorts;
    // Excluded applications: the text, the names as typed (quotes removed)
    // and the same names in lower case.
    std::wstring excludeApplicationsText;
    std::vector<std::wstring> excludeApplications;
    std::vector<std::wstring> excludeApplicationsLower;
    // Excluded hosts: the text, the host patterns (lower case, UTF-8) and the rules.
    std::wstring excludeHostsText;
    std::vector<std::string> excludeHosts;
    std::vector<HostRule> excludeHostRules;
    // Host exclusions with an end (timed_exclusion.h); kept in their own file, not in the settings.
    TimedExclusions timedExclusions;

    bool enabled = false;
    bool autoRedirect = false;
    bool checkBeforeRedirect = false;
    bool excludeCertReq = false;
    bool allowInsecureIfNoHttps = false;
    bool monitorSslOnAllPorts = false;
    std::vector<uint16_t> allowedSslVersions;
    int32_t checkEncMethod = 0;
    int32_t cipherBaseMode = 0;
    std::map<uint16_t, bool> cipherOverrides;
    int32_t logLevel = 0;
    int32_t logFileLevel = 0;
    std::wstring logPath;
    bool bigCrashDump = false;
    bool SysTryIconMessageShown = false;
    bool updatesCheck = false;
    bool honorHsts = false;  // keep the HTTPS promises of sites (Strict-Transport-Security)
    // Where the metrics page is served ("127.0.0.1:9464"); empty: nowhere.
    std::string metricsListen;

    // Forwarded connects (containers, virtual machines, devices behind this
    // machine in gateway mode): whether they are enforced, and from which
    // interfaces: the text, and its names ('*' at the end matching any rest).
    bool enforceForwarded = false;
    std::wstring forwardedInterfacesText;
    std::vector<std::string> forwardedInterfaces;
    // Modes per application (application_modes.h): the text as typed and its entries.
    std::wstring applicationModesText;
    std::vector<ApplicationMode> applicationModes;
    bool leaveLocalNetwork = false;  // plain HTTP to the local network passes in every mode (local_network.h)
    // The desktops' connectivity check hosts, which pass untouched in every mode
    // (a Strict answer would make the desktop believe it sits behind a captive
    // portal): the text as typed, host list syntax, and its patterns in lower case.
    std::wstring connectivityCheckHostsText;
    std::vector<std::string> connectivityCheckHosts;
    // The address asked when the network changes, to find a captive portal; empty: none is looked for.
    std::wstring portalCheckUrl;
    // A captive portal's login hosts, whose plain HTTP passes until portalPassEnd
    // (seconds since 1970; 0 without a portal). Found at run time, never stored.
    std::vector<std::string> portalHosts;
    int64_t portalPassEnd = 0;

    // The list setters: on failure the message says why and the record is
    // unchanged; on success the text is kept exactly as passed.
    bool SetHttpPorts(const std::wstring& text, std::wstring& message);
    bool SetExcludedApplications(const std::wstring& text, std::wstring& message);
    bool SetExcludedHosts(const std::wstring& text, std::wstring& message);
    bool SetForwardedInterfaces(const std::wstring& text, std::wstring& message);
    bool SetApplicationModes(const std::wstring& text, std::wstring& message);
    bool SetConnectivityCheckHosts(const std::wstring& text, std::wstring& message);

    // Exclusion matching; names are UTF-8.
    bool IsHostExcluded(const std::string& host) const;
    bool IsConnectivityCheckHost(const std::string& host) const;
    bool IsApplicationExcluded(const std::string& name) const;
    bool RemoveHostFromExclusions(const std::string& host, std::wstring& message);
    bool RemoveApplicationFromExclusions(const std::string& name, std::wstring& message);

    // For the connect decision: the destination lies in an address range of
    // the host list; the application file name equals a listed name after
    // lower-casing both (no wildcards).
    bool IsAddressInExcludedRanges(const SocketAddressSlot& address) const;
    bool IsApplicationListed(std::string_view fileName) const;

    bool operator==(const Preferences&) const = default;
};

// An entry of the forwarded interface list as the engine takes it ('*' becomes iptables' '+').
std::string EngineInterfaceName(const std::string& listed);
// The record as an application meets it: the same record, or a copy in the
// application's own mode when an entry of applicationModes names Strict or
// Best-Effort against the global mode.
std::shared_ptr<const Preferences> PreferencesForApplication(std::shared_ptr<const Preferences> preferences,
                                                             std::string_view applicationPath);

}  // namespace hbt

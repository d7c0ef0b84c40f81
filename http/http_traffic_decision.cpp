// What happens to a request once its head has been read: clients that speak
// no HTTP pass through in Best-Effort Mode and are closed in Strict Mode,
// requests that cannot be decided are answered with their refusal, tunnels
// and rule bypasses pass through, flagged connections get the loop page, a host that
// holds an HTTPS promise is redirected at once, and every other request is
// redirected to https://, answered with the block page, or (Best-Effort Mode,
// no usable HTTPS) passed through, after asking the HTTPS availability
// checker where the preferences say so.
#include <algorithm>
#include <chrono>

#include "hsts/hsts_host.h"
#include "http/http_request.h"
#include "http/http_traffic.h"
#include "http/not_http.h"
#include "https_check/https_checker.h"
#include "log/log.h"
#include "platform/socket_address.h"
#include "platform/wall_clock.h"
#include "rules/local_network.h"
#include "rules/preferences.h"
#include "text/http_token.h"
#include "text/text_case.h"

namespace hbt {
namespace {

// The bypass reason of a request the rules let through; empty when none applies.
std::string RuleBypassReason(const Preferences& preferences, const HttpRequest& request) {
    if (preferences.IsHostExcluded(request.requestHost)) return " (exclusion list)";
    const int64_t now = WallClockSeconds();
    if (const TimedExclusion* timed = FindTimedExclusion(preferences.timedExclusions, request.requestHost, now)) {
        return (timed->session ? " (excluded " : " (excluded, ") + TimeLeftText(*timed, now) + ")";
    }
    if (!preferences.excludeCertReq) return "";
    if (StartsWithIgnoringAsciiCase(request.Field("User-Agent").value_or(""), "Microsoft-CryptoAPI")) {
        return " (MS OCSP - Certificate Status Request)";
    }
    if (StartsWithIgnoringAsciiCase(request.Field("Content-Type").value_or(""), "application/ocsp-request")) {
        return " (CT OCSP - Certificate Status Request)";
    }
    return "";
}

// The host a browser names for an address: "192.0.2.3", "[2001:db8::3]".
std::string UrlHostOf(const SocketAddressSlot& address) {
    const std::string text = IpAddressText(address);
    return address.IsIpv6() ? "[" + text + "]" : text;
}

// A learned promise this close to its end is refreshed by a check in the background.
constexpr int64_t kPromiseRefreshSeconds = 86400;

// The log line's closing note.
std::string PromiseNote(const HstsPromise& promise) {
    if (promise.preloaded) return "preloaded HTTPS host";
    return "HTTPS promised by the site until " + PromiseExpiryText(promise.expiry);
}

// The promise as "More info" names it.
std::string PromiseMessage(const HstsPromise& promise) {
    if (promise.preloaded) {
        return promise.host + " is a preloaded HTTPS host" + (promise.includeSubDomains ? ", with its subdomains" : "");
    }
    return promise.host + " promised HTTPS until " + PromiseExpiryText(promise.expiry) +
           (promise.includeSubDomains ? ", for its subdomains too" : "");
}

// Checks the name holding the promise again, so that a site that still makes
// it keeps it: the host itself at the destination, a parent domain by name.
void RefreshEndingPromise(CHttpsChecker& checker, const HstsPromise& promise, const HttpRequest& request,
                          const ConnectionDescription& connection, const Preferences& preferences) {
    if (promise.preloaded || promise.expiry - checker.PromiseClock() >= kPromiseRefreshSeconds) return;
    const bool itself = HstsHostKey(request.requestHost) == promise.host;
    const std::string& host = itself ? request.requestHost : promise.host;
    checker.CheckInBackground(host, host, connection.destination, connection.applicationPath, connection.processId,
                              request.proxyStyle, preferences, !itself && !request.proxyStyle);
}

// " (mode for /usr/lib/apt/methods/http: Best-Effort)" when an entry of
// applicationModes decides the application's mode, empty otherwise.
std::string ModeNote(const Preferences& preferences, const std::string& applicationPath) {
    const ApplicationMode* entry = FindApplicationMode(preferences.applicationModes, applicationPath);
    if (!entry) return "";
    return " (mode for " + applicationPath + ": " + std::string(ApplicationModeName(entry->mode)) + ")";
}

// A captive portal's login host, while its window is open.
bool PassesForCaptivePortal(const Preferences& preferences, const std::string& host) {
    if (preferences.portalPassEnd <= WallClockSeconds()) return false;
    const std::string lower = ToLowerAscii(host);
    return std::find(preferences.portalHosts.begin(), preferences.portalHosts.end(), lower) !=
           preferences.portalHosts.end();
}

// A host with exactly one dot gets a second chance as "www." + host.
bool WantsWwwRetry(const std::string& host) {
    return !host.empty() && std::count(host.begin(), host.end(), '.') == 1;
}

}  // namespace

bool CHttpTraffic::DecideNotHttp(const HttpRequest& request, const ProcessContext& context) {
    const ConnectionDescription& connection = context.connection;
    // Harbinet was asked about plain HTTP, and this is not plain HTTP.
    const bool pass =
        PreferencesForApplication(context.preferencesGetter->GetPreferences(), connection.applicationPath)
            ->allowInsecureIfNoHttps &&
        !context.limitHit;
    NotHttpLogGate& gate = notHttpLogGate_ != nullptr ? *notHttpLogGate_ : NotHttpLogGate::Shared();
    ++(pass ? context.counters->notHttpPassed : context.counters->notHttpClosed);
    if (gate.Admit(connection.applicationPath, connection.destination)) {
        CLog(kLogNormal, connection.processId, connection.applicationPath.c_str())
                .Event(pass ? LogEvent::kNotHttpPassed : LogEvent::kNotHttpClosed, "")
            << SocketAddressText(connection.destination) << (pass ? " not HTTP, passed (" : " not HTTP, closed (")
            << DescribeNotHttp(request.rawRequest) << ")";
    }
    if (!pass) return true;
    return ForwardToTarget(connection, {request.rawRequest, "", "", ""}, *context.counters);
}

bool CHttpTraffic::Decide(HttpRequest& request, const ProcessContext& context) {
    const ConnectionDescription& connection = context.connection;
    HttpCounters& counters = *context.counters;
    if (request.notHttp) return DecideNotHttp(request, context);
    if (request.isConnect && !context.limitHit) {
        ++counters.httpsProxyConnections;
        return ForwardToTarget(connection, {request.rawRequest, " allowed (HTTPS proxy connection)", "", ""}, counters);
    }
    if (!request.Parse()) return AnswerRefusal(request, connection, counters);
    if (request.requestHost.empty()) request.requestHost = UrlHostOf(connection.destination);
    ResponseInputs response;
    response.path = request.requestPath;
    response.host = request.requestHost;
    response.redirectHost = request.requestHost;
    response.controlPort = context.controlPort;
    if (context.limitHit) {
        ++counters.httpLoopReports;
        response.loop = true;
        return Answer(request, response, connection);
    }

    const std::shared_ptr<const Preferences> snapshot =
        PreferencesForApplication(context.preferencesGetter->GetPreferences(), connection.applicationPath);
    const Preferences& preferences = *snapshot;
    response.modeNote = ModeNote(preferences, connection.applicationPath);
    // Answered by us, the desktop's check would take the machine for one behind a captive portal.
    if (preferences.IsConnectivityCheckHost(request.requestHost)) {
        ++counters.httpBypassedByRule;
        return ForwardToTarget(connection, {request.rawRequest, " passed untouched for ", request.requestHost,
                                            " (connectivity check)"},
                               counters);
    }
    const std::string bypassReason = RuleBypassReason(preferences, request);
    if (!bypassReason.empty()) {
        ++counters.httpBypassedByRule;
        return ForwardToTarget(connection, {request.rawRequest, " bypassed for ", request.requestHost,
                                            bypassReason + response.modeNote},
                               counters);
    }
    if (PassesForCaptivePortal(preferences, request.requestHost)) {
        ++counters.httpBypassedByRule;
        return ForwardToTarget(connection, {request.rawRequest, " bypassed for ", request.requestHost,
                                            " (captive portal login)"},
                               counters);
    }
    const bool local = IsLocalNetworkDestination(request.requestHost, connection.destination);
    if (local && preferences.leaveLocalNetwork) {
        ++counters.httpBypassedByRule;
        return ForwardToTarget(connection, {request.rawRequest, " bypassed for ", request.requestHost,
                                            " (local network)" + response.modeNote},
                               counters);
    }
    response.localNetwork = local;

    CHttpsChecker& checker = httpsChecker_ != nullptr ? *httpsChecker_ : CHttpsChecker::Instance();
    if (preferences.honorHsts) {
        if (const std::optional<HstsPromise> promise = checker.FindPromise(request.requestHost)) {
            RefreshEndingPromise(checker, *promise, request, connection, preferences);
            ++counters.httpRedirects;
            return RedirectAsPromised(*promise, request, response, preferences, connection);
        }
    }

    const bool bestEffort = preferences.allowInsecureIfNoHttps;
    response.redirect = preferences.autoRedirect;
    response.available = true;
    if (preferences.checkBeforeRedirect || bestEffort) {
        CheckAvailability(request, connection, preferences, response, counters);
        if (response.available) response.redirect = bestEffort || preferences.autoRedirect;
    }

    if (!response.available && bestEffort) {
        ++counters.httpBypassedWithoutHttps;
        return ForwardToTarget(connection, {request.rawRequest, " bypassed for ", request.requestHost,
                                            " (HTTPS is not available for this host)" + response.modeNote},
                               counters);
    }
    if (!response.available) response.redirect = false;
    ++(response.redirect ? counters.httpRedirects : counters.httpUserActionRequests);
    response.autoRedirect = preferences.autoRedirect;
    return Answer(request, response, connection);
}

void CHttpTraffic::CheckAvailability(const HttpRequest& request, const ConnectionDescription& connection,
                                     const Preferences& preferences, ResponseInputs& response,
                                     HttpCounters& counters) {
    CHttpsChecker& checker = httpsChecker_ != nullptr ? *httpsChecker_ : CHttpsChecker::Instance();
    auto check = [&](const std::string& checkedHost, bool resolveByName) {
        response.messages.push_back({true, true, checkedHost + " - checking HTTPS availability"});
        HttpsCheckResult result;
        const auto started = std::chrono::steady_clock::now();
        if (checker.Check(result, checkedHost, request.requestHost, connection.destination,
                          connection.applicationPath, connection.processId, request.proxyStyle, preferences,
                          resolveByName)) {
            ++counters.httpsCacheAnswers;
            response.messages.push_back({true, true, "Check result found in cache"});
        } else {
            ++(result.available ? counters.httpsChecksAvailable : counters.httpsChecksUnavailable);
            counters.httpsCheckSeconds.Observe(std::chrono::steady_clock::now() - started);
        }
        response.messages.insert(response.messages.end(), result.messages.begin(), result.messages.end());
        return result.available;
    };
    response.available = check(request.requestHost, false);
    if (!response.available && WantsWwwRetry(request.requestHost)) {
        const std::string wwwHost = "www." + request.requestHost;
        response.available = check(wwwHost, !request.proxyStyle);
        if (response.available) response.redirectHost = wwwHost;
    }
}

bool CHttpTraffic::RedirectAsPromised(const HstsPromise& promise, const HttpRequest& request, ResponseInputs& response,
                                      const Preferences& preferences, const ConnectionDescription& connection) {
    response.redirect = response.available = true;
    response.autoRedirect = preferences.autoRedirect;
    response.decidedBy = PromiseNote(promise);
    response.messages.push_back({true, true, PromiseMessage(promise)});
    return Answer(request, response, connection);
}

}  // namespace hbt

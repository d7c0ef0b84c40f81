/*
 * Renders the statistics and the gauge flags as one exposition text page. Four writers append
 * families to one ExpositionText in a fixed order: state, connects, plain HTTP and TLS. The text
 * is then returned. Each counter is loaded on its own, so the page is not one atomic reading; a
 * value read later can include events that happened after an earlier value was read.
 */
#include "core/metrics_page.h"

#include "metrics/exposition_text.h"

namespace hbt {
namespace {

// Converts a counter into the double value that the labelled families take.
double Of(const std::atomic<uint64_t>& counter) { return static_cast<double>(counter.load()); }
double Flag(bool on) { return on ? 1 : 0; }

void WriteState(ExpositionText& page, const HbtStatistics& s, const MetricsGauges& gauges) {
    page.Gauge("harbinet_enabled", "1 while Harbinet is ON.", Flag(gauges.enabled));
    // The mode becomes two labelled series, and exactly one of them is 1. For example, bestEffort
    // false gives strict 1 and best_effort 0.
    page.Gauges("harbinet_mode", "The mode plain HTTP is handled in: 1 for the mode in force.", "mode",
                {{"strict", Flag(!gauges.bestEffort)}, {"best_effort", Flag(gauges.bestEffort)}});
    page.Gauge("harbinet_engine_up", "1 while the Network Engine is started and reached.", Flag(gauges.engineUp));
    page.Counter("harbinet_engine_reconnects_total", "Times the Network Engine came back after it was gone.",
                 s.engineReconnects.load());
    // The in-progress relay count comes from the http counters and is written as a gauge,
    // converted to double like the flags.
    page.Gauge("harbinet_relays_in_progress", "Plain HTTP requests passed on and relayed now.",
               static_cast<double>(s.http.relaysInProgress.load()));
}

void WriteConnects(ExpositionText& page, const HbtStatistics& s) {
    page.Counter("harbinet_connects_total", "Connects the Network Engine held and asked about.",
                 s.connectRequests.load());
    page.Counter("harbinet_connects_to_proxy_total", "Connects sent to the plain HTTP proxy.",
                 s.connectionsToProxy.load());
    // The buckets follow kConnectDecisionSecondsBounds, from 0.0001 to 1 second.
    page.Histogram("harbinet_connect_decision_seconds",
                   "How long a held connect waited for its answer, from the engine's hold to the answer.",
                   s.connectDecisionSeconds.Snapshot());
    page.Counter("harbinet_proxy_connections_total", "Connections the proxy accepted.",
                 s.connectionsAccepted.load());
    page.Counter("harbinet_proxy_connections_failed_total",
                 "Proxy connections that ended in a failure (the log says which).", s.connectionsFailed.load());
}

void WriteHttp(ExpositionText& page, const HttpCounters& h) {
    page.Counter("harbinet_http_redirects_total", "Plain HTTP requests answered with a redirect to https://.",
                 h.httpRedirects.load());
    // The six block causes are labels of one family, so summing over cause gives every blocked
    // plain HTTP request. Each label value is a fixed string.
    page.Counters("harbinet_http_blocks_total", "Plain HTTP requests that did not reach their server, by cause.",
                  "cause",
                  {{"block_page", Of(h.httpUserActionRequests)},
                   {"loop_page", Of(h.httpLoopReports)},
                   {"not_http", Of(h.notHttpClosed)},
                   {"bad_request", Of(h.refusedBadRequest)},
                   {"head_timeout", Of(h.refusedHeadTimedOut)},
                   {"head_too_large", Of(h.refusedHeadTooLarge)}});
    // The passes follow the same pattern, with four fixed causes under one family.
    page.Counters("harbinet_http_passes_total", "Requests on HTTP ports passed on to their server, by cause.",
                  "cause",
                  {{"excluded", Of(h.httpBypassedByRule)},
                   {"no_https", Of(h.httpBypassedWithoutHttps)},
                   {"https_proxy", Of(h.httpsProxyConnections)},
                   {"not_http", Of(h.notHttpPassed)}});
    page.Counter("harbinet_https_cache_answers_total", "HTTPS availability answers taken from the cache.",
                 h.httpsCacheAnswers.load());
    // The two outcomes share one family, so their sum is the number of checks waited for.
    page.Counters("harbinet_https_checks_total", "HTTPS availability checks waited for, by outcome.", "outcome",
                  {{"available", Of(h.httpsChecksAvailable)}, {"unavailable", Of(h.httpsChecksUnavailable)}});
    page.Histogram("harbinet_https_check_seconds", "How long a request waited for an HTTPS availability check.",
                   h.httpsCheckSeconds.Snapshot());
}

void WriteTls(ExpositionText& page, const HbtStatistics& s) {
    page.Counter("harbinet_tls_flows_inspected_total", "TLS connections whose hello was inspected.",
                 s.flowsInspected.load());
    page.Counter("harbinet_tls_flows_released_total", "Inspected TLS connections let go on.",
                 s.tlsFlowsReleased.load());
    // tlsFlowsBlocked itself is not written. Its three parts are written as causes, and their sum
    // gives it.
    page.Counters("harbinet_tls_cuts_total", "TLS connections cut by the TLS policy, by cause.", "cause",
                  {{"version", Of(s.tlsCutsForVersion)},
                   {"cipher_suite", Of(s.tlsCutsForCipherSuite)},
                   {"other", Of(s.tlsCutsForOther)}});
}

}  // namespace

// The call order here fixes the order of the families on the page.
std::string MetricsPageText(const HbtStatistics& statistics, const MetricsGauges& gauges) {
    ExpositionText page;
    WriteState(page, statistics, gauges);
    WriteConnects(page, statistics);
    WriteHttp(page, statistics.http);
    WriteTls(page, statistics);
    return page.Text();
}

}  // namespace hbt

#pragma once
// What a log line reports when it reports a decision on a connection: the kind
// of event, the verdict it stands for and a message id that stays the same
// from version to version, so that the journal can be filtered without
// reading the text.
#include <string_view>

namespace hbt {

enum class LogEvent {
    kNone,           // a line that reports no decision
    kRedirected,     // 307 to https://
    kBlockPage,      // the page that explains the block
    kLoopReported,   // the page about a redirect loop
    kPassed,         // the request went on to its destination
    kRefused,        // a malformed request answered with an HTTP error
    kNotHttpPassed,  // not HTTP on an HTTP port, let through
    kNotHttpClosed,  // not HTTP on an HTTP port, closed
    kTlsCut,         // a TLS hello refused by the TLS policy
};

// "redirect", "block", "pass" or "cut"; empty for kNone.
std::string_view LogVerdictName(LogEvent event);
// 32 lower-case hex digits, as journalctl's MESSAGE_ID= takes them; empty for kNone.
std::string_view LogEventMessageId(LogEvent event);

}  // namespace hbt

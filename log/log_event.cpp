/*
 * Maps each decision event to the short verdict name and the fixed message id that the journal
 * fields carry; kNone, which reports no decision, gets empty views from both.
 */
#include "log/log_event.h"

namespace hbt {

std::string_view LogVerdictName(LogEvent event) {
    switch (event) {
        case LogEvent::kRedirected:
            return "redirect";
        case LogEvent::kBlockPage:
        case LogEvent::kLoopReported:
        case LogEvent::kRefused:
        case LogEvent::kNotHttpClosed:
            return "block";
        case LogEvent::kPassed:
        case LogEvent::kNotHttpPassed:
            return "pass";
        case LogEvent::kTlsCut:
            return "cut";
        case LogEvent::kNone:
            // kNone breaks out instead of returning, sharing the empty result with any value
            // outside the enumerators.
            break;
    }
    return {};
}

// Made once with a random generator; they must never change.
std::string_view LogEventMessageId(LogEvent event) {
    switch (event) {
        case LogEvent::kRedirected:
            return "0812e5987a294175a22d30446d269929";
        case LogEvent::kBlockPage:
            return "7e029555b4ad40e58d96065650d9c3ed";
        case LogEvent::kLoopReported:
            return "66c108bf1a394807904ddbce01224ada";
        case LogEvent::kPassed:
            return "a1abdc99c5ab4877b1af3eed5c3664b0";
        case LogEvent::kRefused:
            return "2c58b321076f4c64b7e920117eafb9aa";
        case LogEvent::kNotHttpPassed:
            return "accff28a12034963b375b82d9854aaa9";
        case LogEvent::kNotHttpClosed:
            return "073ff94c39e34029a5ba390c746f34c1";
        case LogEvent::kTlsCut:
            return "f1a322a9d56a4222a1dd8fded24e6bf2";
        // As with verdicts, kNone and values outside the enumerators yield an empty id;
        // JournalFields never asks for one when the event is kNone.
        case LogEvent::kNone:
            break;
    }
    return {};
}

}  // namespace hbt

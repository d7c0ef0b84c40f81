#pragma once
// The result of every request the program makes of the engine: what kind of
// failure it was, for the caller to act on, and a text for the log.
#include <string>

namespace hbt {

enum class EngineErrorKind {
    kNone,
    kNoEvent,         // a get-event request found none: not an error for the caller
    kNotOpen,         // no device is open
    kDeviceClosed,    // the device closed while the request waited: the engine is gone
    kNotStarted,      // the engine is stopped
    kUnknownFlow,     // the connection the operation names has ended
    kBufferTooSmall,  // the reply is larger than the buffer offered
    kRefused,         // the engine refused the request for another reason, which the text names
    kMalformedReply,  // the reply was not of the size its request allows
    kBadRequest,      // the program's own request could not be built
};

struct EngineError {
    EngineErrorKind kind = EngineErrorKind::kNone;
    std::string text;

    bool Succeeded() const { return kind == EngineErrorKind::kNone; }
};

}  // namespace hbt

/*
 * A byte-driven state machine over the request line. Feed dispatches on part_, moving from the
 * method through blanks and the target to the version, and FeedVersion matches "HTTP/1.", one
 * minor digit and a line end. Any byte that fits no part switches the state to kNotHttp, which
 * then stays fixed, as kDone does. ReadRequestLine runs a buffer through Feed until a verdict
 * other than kGoing comes back.
 */
#include "http/request_line.h"

#include "text/http_token.h"

namespace hbt {
namespace {

constexpr std::string_view kVersionPrefix = "HTTP/1.";

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

// A byte a request target may hold: anything but blanks and control characters.
bool IsTargetChar(char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes 0x80 and up are allowed, so UTF-8 in a target passes, while blanks, control bytes and
    // DEL end the target or refuse it.
    return byte > 0x20 && byte != 0x7F;
}

}  // namespace

RequestLineReader::Verdict RequestLineReader::NotHttp() {
    part_ = Part::kNotHttp;
    return Verdict::kNotHttp;
}

RequestLineReader::Verdict RequestLineReader::Feed(char c) {
    // `at` is this byte's offset from the line's first byte, which is what targetStart_ records.
    const std::size_t at = fed_++;
    switch (part_) {
    case Part::kMethod:
        // A 33rd method character makes the line not HTTP.
        if (IsHttpTokenChar(c)) return ++methodLength_ > kMaxMethodLength ? NotHttp() : Verdict::kGoing;
        // The method must end in a space and hold at least one character; any other byte ending it
        // rules HTTP out.
        if (c != ' ' || methodLength_ == 0) return NotHttp();
        part_ = Part::kBeforeTarget;
        return Verdict::kGoing;
    case Part::kBeforeTarget:
        if (c == ' ') return Verdict::kGoing;
        if (!IsTargetChar(c)) return NotHttp();
        targetStart_ = at;
        targetLength_ = 1;
        part_ = Part::kTarget;
        return Verdict::kGoing;
    case Part::kTarget:
        if (c == ' ') {
            part_ = Part::kBeforeVersion;
            return Verdict::kGoing;
        }
        if (!IsTargetChar(c)) return NotHttp();  // a line end here: HTTP/0.9, no version
        ++targetLength_;
        return Verdict::kGoing;
    case Part::kBeforeVersion:
        if (c == ' ') return Verdict::kGoing;
        part_ = Part::kVersion;
        return FeedVersion(c);
    case Part::kVersion:
        return FeedVersion(c);
    case Part::kDone:
        return Verdict::kDone;
    case Part::kNotHttp:
        break;
    }
    return Verdict::kNotHttp;
}

RequestLineReader::Verdict RequestLineReader::FeedVersion(char c) {
    const std::size_t at = versionLength_++;
    // Example: for "HTTP/1.1\r", bytes 0 to 6 must match the prefix, byte 7 sets minorVersion_ to
    // 1, and byte 8 must be a line end, so a blank after the version is refused.
    if (at < kVersionPrefix.size()) return c == kVersionPrefix[at] ? Verdict::kGoing : NotHttp();
    if (at == kVersionPrefix.size()) {
        if (c != '0' && c != '1') return NotHttp();
        minorVersion_ = c - '0';
        return Verdict::kGoing;
    }
    if (!IsLineEnd(c)) return NotHttp();
    part_ = Part::kDone;
    return Verdict::kDone;
}

RequestLineReader::Verdict ReadRequestLine(std::string_view bytes, RequestLineReader& reader) {
    for (const char c : bytes) {
        const RequestLineReader::Verdict verdict = reader.Feed(c);
        if (verdict != RequestLineReader::Verdict::kGoing) return verdict;
    }
    return RequestLineReader::Verdict::kGoing;
}

}  // namespace hbt

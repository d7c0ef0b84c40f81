#pragma once
// One complete HTTP/1.x request head taken apart in a single pass, as
// picohttpparser does it: the request line's method, target and version, and
// each header field's name and value as slices of the head, nothing copied;
// names compare without regard to letter case, blanks around a value are
// optional. A head that breaks HTTP/1.1's own rules (RFC 9112) is refused
// with the status and the short text the client is answered with.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hbt {

// An answer the proxy gives instead of a decision on the request.
struct HttpRefusal {
    int status = 0;  // 400, 403, 408 or 431; 0 while there is none
    std::string text;
};

// Where a part lies in the head: offsets rather than pointers, so that a
// copied request still finds its parts.
struct HeadSlice {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::string_view In(std::string_view head) const { return head.substr(offset, length); }
};

struct HeaderField {
    HeadSlice name;
    HeadSlice value;  // without the blanks before and after it
};

// How the request's body ends (RFC 9112 §6.3): there is none, after a number
// of bytes, or with the last chunk.
struct BodyFraming {
    enum class Kind { kNone, kLength, kChunked };
    Kind kind = Kind::kNone;
    std::uint64_t length = 0;  // kLength
};

struct RequestHead {
    HeadSlice method;
    HeadSlice target;
    int minorVersion = 1;  // HTTP/1.0 or HTTP/1.1
    std::vector<HeaderField> fields;
    BodyFraming body;

    // The first field of this name (any letter case) in `head`, the bytes these parts were taken from.
    std::optional<std::string_view> Field(std::string_view head, std::string_view name) const;
};

// Takes `head` apart. False with `refusal` filled when its first line is not
// an HTTP/1.x request line, or it breaks the rules: a folded line, a blank
// before a colon, a line without one, a name that is no token, two Host
// fields, a Content-Length that is not one number, a Transfer-Encoding that
// does not end in chunked.
bool ParseRequestHead(std::string_view head, RequestHead& parts, HttpRefusal& refusal);

}  // namespace hbt

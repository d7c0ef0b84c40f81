/*
 * Splits a complete request head into the request line's parts, its header fields and its body
 * framing, refusing heads that break HTTP/1.1's syntax rules. ParseRequestHead reads the first
 * line with RequestLineReader, then walks the following lines with NextLine, handing each to
 * ParseField until the empty line; FindBodyFraming then looks over the collected fields. Every
 * part is stored as a HeadSlice of offsets, so callers must pass the same bytes back to
 * HeadSlice::In and RequestHead::Field. On a refusal the parse returns false, and `parts` keeps
 * what was read up to that point.
 */
#include "http/request_head.h"

#include <limits>

#include "http/request_line.h"
#include "text/http_token.h"

namespace hbt {
namespace {

constexpr char kIncorrectRequest[] =
    "Client sent incorrect HTTP request. Please make sure that client uses HTTP protocol.";
constexpr char kFoldedLine[] = "A header line is folded onto the one before it.";
constexpr char kBlankBeforeColon[] = "A header name is followed by a blank before its colon.";
constexpr char kNoColon[] = "A header line has no colon.";
constexpr char kBadName[] = "A header name holds a character that names cannot hold.";
constexpr char kTwoHosts[] = "The request has more than one Host header.";
constexpr char kBadLength[] = "The request's Content-Length is not one number.";
constexpr char kBadTransferEncoding[] = "The request's Transfer-Encoding does not end in chunked.";

// Bodies longer than this are taken for a malformed length (2^62).
constexpr std::uint64_t kMaxBodyLength = std::uint64_t{1} << 62;

// `part` must be a view into `head`; the 32-bit offsets fit because ParseRequestHead refuses heads
// longer than the uint32_t maximum.
HeadSlice SliceOf(std::string_view head, std::string_view part) {
    return {static_cast<std::uint32_t>(part.data() - head.data()), static_cast<std::uint32_t>(part.size())};
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsHttpBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsHttpBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The line starting at `at` without its end (a line feed, a carriage return
// and line feed, or a lone carriage return); `at` moves to the next line.
std::string_view NextLine(std::string_view head, std::size_t& at) {
    // A lone "\r" ends a line too; a "\n" right after it is only taken into the same line end.
    // Example: for "a\r\nb" this gives "a", and `at` moves from 0 to 3.
    const std::size_t start = at;
    const std::size_t end = head.find_first_of("\r\n", start);
    // A last line without an end runs to the end of the head; `at` becomes head.size(), which
    // stops the caller's loop.
    if (end == std::string_view::npos) {
        at = head.size();
        return head.substr(start);
    }
    at = end + 1;
    if (head[end] == '\r' && at < head.size() && head[at] == '\n') ++at;
    return head.substr(start, end - start);
}

// Always returns false, so callers can return its result directly.
bool Refuse(HttpRefusal& refusal, int status, const char* text) {
    refusal.status = status;
    refusal.text = text;
    return false;
}

bool ParseField(std::string_view head, std::string_view line, RequestHead& parts, HttpRefusal& refusal) {
    // `line` is never empty here, because ParseRequestHead stops at the empty line before calling
    // this, so front() is defined. A leading blank marks a folded line.
    if (IsHttpBlank(line.front())) return Refuse(refusal, 400, kFoldedLine);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Refuse(refusal, 400, kNoColon);
    const std::string_view name = line.substr(0, colon);
    // The blank check comes first, so "Host :" is refused as a blank before the colon, while ": x"
    // is refused as a bad name.
    if (!name.empty() && IsHttpBlank(name.back())) return Refuse(refusal, 400, kBlankBeforeColon);
    if (name.empty()) return Refuse(refusal, 400, kBadName);
    for (const char c : name) {
        if (!IsHttpTokenChar(c)) return Refuse(refusal, 400, kBadName);
    }
    // The value is trimmed of blanks on both sides; an empty value is kept as an empty slice.
    parts.fields.push_back({SliceOf(head, name), SliceOf(head, Trim(line.substr(colon + 1)))});
    return true;
}

// Calls `each` with every element of a comma-separated field value, trimmed.
template <typename Each>
void ForEachListElement(std::string_view value, Each each) {
    // An empty value or a trailing comma still gives an empty element; for "a, ,b" `each` is
    // called with "a", "" and "b".
    for (;;) {
        const std::size_t comma = value.find(',');
        each(Trim(value.substr(0, comma)));
        if (comma == std::string_view::npos) return;
        value.remove_prefix(comma + 1);
    }
}

bool ParseLength(std::string_view text, std::uint64_t& length) {
    if (text.empty()) return false;
    length = 0;
    for (const char c : text) {
        // Checking before each multiply keeps the value at or below 2^62 + 9, far inside uint64_t,
        // so an overlong string of digits is refused before it could wrap. Any non-digit, a sign
        // included, is refused.
        if (c < '0' || c > '9' || length > kMaxBodyLength / 10) return false;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return length <= kMaxBodyLength;
}

// Content-Length may come more than once, and as a list, when every value is the same.
bool FindBodyFraming(std::string_view head, RequestHead& parts, HttpRefusal& refusal) {
    bool chunked = false;
    bool transferEncoding = false;
    std::optional<std::uint64_t> length;
    bool lengthValid = true;
    for (const HeaderField& field : parts.fields) {
        const std::string_view name = field.name.In(head);
        if (EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) {
            transferEncoding = true;
            ForEachListElement(field.value.In(head), [&](std::string_view coding) {
                // Only the last non-empty coding counts: "chunked, gzip" leaves `chunked` false,
                // while "gzip, chunked" sets it.
                if (!coding.empty()) chunked = EqualsIgnoringAsciiCase(coding, "chunked");
            });
        } else if (EqualsIgnoringAsciiCase(name, "Content-Length")) {
            ForEachListElement(field.value.In(head), [&](std::string_view element) {
                std::uint64_t value = 0;
                // Any element that does not parse, or any value that differs from an earlier one
                // (across fields as well as list elements), makes the length invalid: "5, 5"
                // passes, "5, 6" does not.
                if (!ParseLength(element, value) || (length && *length != value)) lengthValid = false;
                length = value;
            });
        }
    }
    // A transfer coding overrides any length (RFC 9112 §6.3).
    if (transferEncoding) {
        // When Transfer-Encoding is present, length errors are ignored and body.length stays 0.
        if (!chunked) return Refuse(refusal, 400, kBadTransferEncoding);
        parts.body.kind = BodyFraming::Kind::kChunked;
        return true;
    }
    if (!lengthValid) return Refuse(refusal, 400, kBadLength);
    // A zero length leaves the framing at kNone, the same as having no Content-Length.
    if (length && *length > 0) parts.body = {BodyFraming::Kind::kLength, *length};
    return true;
}

}  // namespace

// Searches in field order, so when a name repeats, the first field wins.
std::optional<std::string_view> RequestHead::Field(std::string_view head, std::string_view name) const {
    for (const HeaderField& field : fields) {
        if (EqualsIgnoringAsciiCase(field.name.In(head), name)) return field.value.In(head);
    }
    return std::nullopt;
}

bool ParseRequestHead(std::string_view head, RequestHead& parts, HttpRefusal& refusal) {
    // Resets first, so no field from an earlier parse survives, even when this parse is refused.
    parts = RequestHead{};
    if (head.size() > std::numeric_limits<std::uint32_t>::max()) return Refuse(refusal, 431, "Request is too large.");
    RequestLineReader line;
    // ReadRequestLine gives kGoing when the head ends inside the first line, and that case is
    // refused too.
    if (ReadRequestLine(head, line) != RequestLineReader::Verdict::kDone) {
        return Refuse(refusal, 400, kIncorrectRequest);
    }
    parts.method = {0, static_cast<std::uint32_t>(line.MethodLength())};
    parts.target = {static_cast<std::uint32_t>(line.TargetStart()), static_cast<std::uint32_t>(line.TargetLength())};
    parts.minorVersion = line.MinorVersion();

    // Fed() counts the line end, so Fed() - 1 is the index of its first byte. NextLine from there
    // consumes that byte, plus the "\n" after a "\r". Example: for "GET / HTTP/1.1\r\n", `at` goes
    // from 14 to 16.
    std::size_t at = line.Fed() - 1;
    NextLine(head, at);  // the request line's own end
    int hosts = 0;
    while (at < head.size()) {
        const std::string_view field = NextLine(head, at);
        // The empty line ends the head; nothing after it is looked at.
        if (field.empty()) break;
        if (!ParseField(head, field, parts, refusal)) return false;
        // Only the field just added is checked, so a second Host is refused as soon as it is read,
        // before any later line is parsed.
        if (EqualsIgnoringAsciiCase(parts.fields.back().name.In(head), "Host") && ++hosts > 1) {
            return Refuse(refusal, 400, kTwoHosts);
        }
    }
    return FindBodyFraming(head, parts, refusal);
}

}  // namespace hbt

/*
 * Follows a chunked body with a state machine. Next moves one byte at a time through the size
 * line, extension, data end and trailer states, while Feed skips chunk data in bulk and stops at
 * the first byte past the body or at a malformed one. For example, "5\r\nhello\r\n0\r\n\r\n"
 * passes size 5, five data bytes, a CRLF, the zero size, then the empty trailer line.
 */
#include "http/chunked_body.h"

#include <algorithm>

#include "text/hex_digit.h"

namespace hbt {
namespace {

// A size that grows past this (2^60) is taken for a malformed one.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 60;

}  // namespace

ChunkedBodyScanner::Part ChunkedBodyScanner::EndOfSizeLine() {
    // A size line with no hex digit, such as a bare CRLF, is malformed.
    if (sizeDigits_ == 0) return Part::kMalformed;
    return size_ == 0 ? Part::kTrailer : Part::kData;
}

ChunkedBodyScanner::Part ChunkedBodyScanner::Next(char c) {
    switch (part_) {
    case Part::kSize: {
        const int digit = HexDigitValue(c);
        if (digit >= 0) {
            // Checked before the shift, so size_ stays below 2^64: at most (2^60 - 1) times 16
            // plus 15.
            if (size_ >= kMaxChunkSize) return Part::kMalformed;
            size_ = size_ * 16 + static_cast<std::uint64_t>(digit);
            ++sizeDigits_;
            return Part::kSize;
        }
        if (c == ';' || c == ' ' || c == '\t') return Part::kExtension;
        if (c == '\r') return Part::kSizeLineFeed;
        // A bare LF ends the size line just as a CRLF does.
        return c == '\n' ? EndOfSizeLine() : Part::kMalformed;
    }
    case Part::kExtension:
        return c == '\n' ? EndOfSizeLine() : Part::kExtension;
    case Part::kSizeLineFeed:
        return c == '\n' ? EndOfSizeLine() : Part::kMalformed;
    case Part::kDataEnd:
        if (c == '\r') return Part::kDataLineFeed;
        [[fallthrough]];
    case Part::kDataLineFeed:
        // After data the CR is optional but the LF is required; the next chunk's size starts again
        // from zero.
        if (c != '\n') return Part::kMalformed;
        size_ = 0;
        sizeDigits_ = 0;
        return Part::kSize;
    case Part::kTrailer:
        if (c == '\r') return Part::kTrailerLineFeed;
        return c == '\n' ? Part::kComplete : Part::kTrailerLine;
    case Part::kTrailerLine:
        return c == '\n' ? Part::kTrailer : Part::kTrailerLine;
    case Part::kTrailerLineFeed:
        return c == '\n' ? Part::kComplete : Part::kMalformed;
    case Part::kData:
    case Part::kComplete:
    case Part::kMalformed:
        break;
    }
    return part_;
}

ChunkedBodyScanner::Outcome ChunkedBodyScanner::Feed(std::string_view bytes, std::size_t& used) {
    used = 0;
    while (used < bytes.size() && part_ != Part::kComplete && part_ != Part::kMalformed) {
        if (part_ == Part::kData) {
            // Takes as many data bytes as both the chunk and the piece allow; when a chunk is
            // split across pieces, size_ keeps its remainder.
            const std::size_t taken = static_cast<std::size_t>(std::min<std::uint64_t>(size_, bytes.size() - used));
            used += taken;
            size_ -= taken;
            if (size_ == 0) part_ = Part::kDataEnd;
            continue;
        }
        part_ = Next(bytes[used++]);
    }
    if (part_ == Part::kComplete) return Outcome::kComplete;
    return part_ == Part::kMalformed ? Outcome::kMalformed : Outcome::kNeedMore;
}

}  // namespace hbt

#pragma once
// ChunkedBodyScanner: finds where a chunked request body ends (RFC 9112 §7.1):
// chunks of a hexadecimal size (extensions after it ignored), the last chunk
// of size zero, then trailer lines up to an empty one. Fed the body's bytes in
// any pieces; used to read and drop a body before the proxy answers itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hbt {

class ChunkedBodyScanner {
public:
    enum class Outcome { kNeedMore, kComplete, kMalformed };

    // Looks at the next bytes of the body. `used` tells how many of them
    // belong to it (all of them unless the body ended inside).
    Outcome Feed(std::string_view bytes, std::size_t& used);

private:
    enum class Part { kSize, kExtension, kSizeLineFeed, kData, kDataEnd, kDataLineFeed, kTrailer, kTrailerLine,
                      kTrailerLineFeed, kComplete, kMalformed };
    Part Next(char c);
    Part EndOfSizeLine();

    Part part_ = Part::kSize;
    std::uint64_t size_ = 0;
    std::size_t sizeDigits_ = 0;
};

}  // namespace hbt

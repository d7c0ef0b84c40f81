// Where a chunked body ends, however its bytes are cut.
#include <gtest/gtest.h>

#include "http/chunked_body.h"

namespace hbt {
namespace {

using Outcome = ChunkedBodyScanner::Outcome;

// One table row. For example, "5\r\nhello\r\n0\r\n\r\n" is 15 bytes, which leaves "GET /"
// unconsumed for the next request.
struct BodyCase {
    const char* name;
    std::string bytes;
    Outcome outcome;
    std::size_t length;  // the body's bytes, when complete
};

class ChunkedBodies : public ::testing::TestWithParam<BodyCase> {};

TEST_P(ChunkedBodies, EndWhereTheLastChunkAndTrailersEndInAnyPieces) {
    const BodyCase& c = GetParam();
    // There are three cuts: one piece longer than the input, single bytes, and three-byte pieces.
    // Together they place boundaries inside size lines, line ends and trailers.
    for (std::size_t piece : {c.bytes.size() + 1, std::size_t{1}, std::size_t{3}}) {
        ChunkedBodyScanner scanner;
        Outcome outcome = Outcome::kNeedMore;
        std::size_t consumed = 0;
        // Feeding stops at the first outcome other than kNeedMore, so bytes past the body's end
        // are never fed. consumed adds up each call's `used`.
        for (std::size_t at = 0; at < c.bytes.size() && outcome == Outcome::kNeedMore; at += piece) {
            std::size_t used = 0;
            outcome = scanner.Feed(std::string_view(c.bytes).substr(at, piece), used);
            consumed += used;
        }
        EXPECT_EQ(outcome, c.outcome) << "pieces of " << piece;
        // The consumed count must match even when the end falls inside a piece.
        if (c.outcome == Outcome::kComplete) EXPECT_EQ(consumed, c.length) << "pieces of " << piece;
    }
}

// In Trailers, 3+4+3+10+12+2 = 34 bytes. In SizeTooLarge, 17 hex digits need 68 bits, which is
// more than 64 bits can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, ChunkedBodies,
    ::testing::Values(
        BodyCase{"OneChunkThenNextRequest", "5\r\nhello\r\n0\r\n\r\nGET /", Outcome::kComplete, 15},
        BodyCase{"HexSizesAndExtensions", "A;name=v\r\n0123456789\r\nf \r\n0123456789abcde\r\n0\r\n\r\n",
                 Outcome::kComplete, 48},
        BodyCase{"Trailers", "2\r\nhi\r\n0\r\nX-Sum: 1\r\nX-Other: 2\r\n\r\n", Outcome::kComplete, 34},
        BodyCase{"BareLineFeeds", "2\nhi\n0\n\n", Outcome::kComplete, 8},
        BodyCase{"Unfinished", "5\r\nhel", Outcome::kNeedMore, 0},
        BodyCase{"NoSizeDigits", ";x\r\nab\r\n", Outcome::kMalformed, 0},
        BodyCase{"NotHex", "zz\r\n", Outcome::kMalformed, 0},
        BodyCase{"DataLongerThanItsSize", "2\r\nhello\r\n", Outcome::kMalformed, 0},
        BodyCase{"SizeTooLarge", "fffffffffffffffff\r\n", Outcome::kMalformed, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hbt

// The proxy's request head reader, fed as a client's socket would deliver the
// bytes: in pieces whose sizes the input chooses, one scanner going on where
// it stopped, as the reader does. The outcome must not depend on how the
// bytes were cut. A complete head is then taken apart as the proxy does, and
// a body after it is scanned as a chunked one, as the proxy drops it.
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/chunked_body.h"
#include "http/http_request.h"

using namespace hbt;

namespace {

HeadScan ScanInPieces(std::string_view input, bool stopAfterConnectMethod, uint8_t seed) {
    RequestHeadScanner scanner(stopAfterConnectMethod);
    std::string head;
    uint32_t state = seed;
    while (head.size() < input.size()) {
        // Piece sizes from 1 to 1 + seed, from a small generator over the seed.
        state = state * 1103515245u + 12345u;
        const std::size_t piece = 1 + (state >> 16) % (1u + seed);
        head.append(input.substr(head.size(), piece));
        const HeadScan scan = scanner.Scan(head);
        if (scan.outcome != HeadScan::Outcome::kNeedMore) return scan;
    }
    return {};
}

void TakeApart(std::string head, bool stopAfterConnectMethod) {
    HttpRequest request(nullptr, stopAfterConnectMethod);
    request.rawRequest = std::move(head);
    if (!request.Parse()) {
        FUZZ_CHECK(!request.errorText.empty());
        FUZZ_CHECK(request.refusal.status == 400 || request.refusal.status == 431);
        return;
    }
    FUZZ_CHECK(request.requestHost.find(':') == std::string::npos || request.requestHost.starts_with('['));
    FUZZ_CHECK(!request.method.empty());
    request.ParseQuery();
}

// The same body whole and in two pieces ends at the same byte.
void ScanChunkedBody(std::string_view body, uint8_t seed) {
    ChunkedBodyScanner whole;
    std::size_t usedWhole = 0;
    const ChunkedBodyScanner::Outcome outcome = whole.Feed(body, usedWhole);
    FUZZ_CHECK(usedWhole <= body.size());
    ChunkedBodyScanner split;
    const std::size_t cut = body.empty() ? 0 : seed % body.size();
    std::size_t usedFirst = 0;
    ChunkedBodyScanner::Outcome pieces = split.Feed(body.substr(0, cut), usedFirst);
    std::size_t usedSecond = 0;
    if (pieces == ChunkedBodyScanner::Outcome::kNeedMore) pieces = split.Feed(body.substr(cut), usedSecond);
    FUZZ_CHECK(pieces == outcome);
    if (outcome == ChunkedBodyScanner::Outcome::kComplete) FUZZ_CHECK(usedFirst + usedSecond == usedWhole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::InputReader reader(data, size);
    const uint8_t seed = reader.Byte();
    const uint8_t options = reader.Byte();
    const bool stopAfterConnectMethod = options & 1;
    std::string input(fuzz::InputReader::Text(reader.Rest()));
    // Repeated past the size limit, the input reaches the reader's refusal of a
    // large head; only for one value of the byte, as it is slow.
    if (options == 2 && !input.empty()) {
        while (input.size() <= kMaxRequestHeadSize) input += input;
    }

    RequestHeadScanner scanner(stopAfterConnectMethod);
    const HeadScan whole = scanner.Scan(input);
    const HeadScan pieces = ScanInPieces(input, stopAfterConnectMethod, seed);
    FUZZ_CHECK(whole.outcome == pieces.outcome);
    if (whole.outcome == HeadScan::Outcome::kComplete) {
        FUZZ_CHECK(whole.length == pieces.length);
        FUZZ_CHECK(whole.length <= kMaxRequestHeadSize && whole.length <= input.size());
        TakeApart(input.substr(0, whole.length), stopAfterConnectMethod);
        ScanChunkedBody(std::string_view(input).substr(whole.length), seed);
    }
    return 0;
}

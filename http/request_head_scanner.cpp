/*
 * Scans incrementally: the first line is fed byte by byte to a RequestLineReader, and once that
 * line is done, FindHttpHeadEnd searches for the head's end. scanned_ records how far earlier
 * calls got, so each call resumes instead of starting over, which requires every call to pass the
 * same growing buffer.
 */
#include "http/request_head_scanner.h"

#include <algorithm>

#include "https_check/http_head_end.h"

namespace hbt {
namespace {

constexpr std::string_view kConnect = "CONNECT";

}  // namespace

HeadScan RequestHeadScanner::ScanFirstLine(std::string_view bytes) {
    // Feeds at most one byte past the maximum, so a line still going by then is reported as too
    // large instead of waiting for more.
    const std::size_t limit = std::min(bytes.size(), kMaxRequestHeadSize + 1);
    while (scanned_ < limit) {
        const bool inMethod = !line_.PastMethod();
        const RequestLineReader::Verdict verdict = line_.Feed(bytes[scanned_++]);
        if (verdict == RequestLineReader::Verdict::kNotHttp) return {HeadScan::Outcome::kNotHttp, 0};
        // Checked only on the byte that ends the method, so the CONNECT comparison runs once per
        // request and reports the method's length as the complete length.
        if (inMethod && line_.PastMethod() && stopAfterConnectMethod_ &&
            bytes.substr(0, line_.MethodLength()) == kConnect) {
            return {HeadScan::Outcome::kComplete, line_.MethodLength()};
        }
        if (verdict == RequestLineReader::Verdict::kDone) {
            lineDone_ = true;
            return {};
        }
    }
    return {bytes.size() > kMaxRequestHeadSize ? HeadScan::Outcome::kTooLarge : HeadScan::Outcome::kNeedMore, 0};
}

HeadScan RequestHeadScanner::Scan(std::string_view bytes) {
    std::size_t from = scanned_;
    if (!lineDone_) {
        const HeadScan line = ScanFirstLine(bytes);
        if (!lineDone_ || line.outcome != HeadScan::Outcome::kNeedMore) return line;
        from = scanned_ - 1;  // the line's own end may begin the head's
    }
    const std::size_t end = FindHttpHeadEnd(bytes.substr(0, kMaxRequestHeadSize), from);
    scanned_ = std::max(scanned_, bytes.size());
    if (end != std::string_view::npos) return {HeadScan::Outcome::kComplete, end};
    return {bytes.size() > kMaxRequestHeadSize ? HeadScan::Outcome::kTooLarge : HeadScan::Outcome::kNeedMore, 0};
}

}  // namespace hbt

#pragma once
// RequestHeadScanner: finds where a request head ends in the bytes a client
// has sent so far, deciding on its first line whether they are HTTP/1.x at
// all. It keeps its place between calls, so a head that arrives a few bytes
// at a time is looked at once (picohttpparser's `last_len`), the first line
// included.
#include <cstddef>
#include <string_view>

#include "http/request_line.h"

namespace hbt {

inline constexpr std::size_t kMaxRequestHeadSize = 100000;

struct HeadScan {
    enum class Outcome {
        kNeedMore,
        kComplete,  // `length` bytes are the head
        kNotHttp,   // the first line is no HTTP/1.x request line
        kTooLarge,  // no end within kMaxRequestHeadSize bytes
    };
    Outcome outcome = Outcome::kNeedMore;
    std::size_t length = 0;
};

class RequestHeadScanner {
public:
    // With `stopAfterConnectMethod` a CONNECT request is complete after its
    // method, for a reader that takes no tunnel.
    explicit RequestHeadScanner(bool stopAfterConnectMethod) : stopAfterConnectMethod_(stopAfterConnectMethod) {}

    // `bytes` holds everything received so far; bytes of an earlier call come
    // again unchanged at the front.
    HeadScan Scan(std::string_view bytes);

private:
    HeadScan ScanFirstLine(std::string_view bytes);

    RequestLineReader line_;
    bool stopAfterConnectMethod_;
    bool lineDone_ = false;
    std::size_t scanned_ = 0;
};

}  // namespace hbt

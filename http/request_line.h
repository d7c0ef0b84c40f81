#pragma once
// RequestLineReader: tells from the first line of what a client sent whether it
// speaks HTTP/1.x at all: a method token, blanks, a target, blanks, and
// "HTTP/1.0" or "HTTP/1.1" before the line's end. Fed a byte at a time, so a
// line that arrives in pieces is looked at once, and anything else (a TLS hello,
// the HTTP/2 preface "PRI * HTTP/2.0", a binary protocol) is known at the first
// byte that rules HTTP/1.x out.
#include <cstddef>
#include <string_view>

namespace hbt {

class RequestLineReader {
public:
    enum class Verdict { kGoing, kNotHttp, kDone };

    // Longer method names are not taken for HTTP (the longest registered ones have 16 letters).
    static constexpr std::size_t kMaxMethodLength = 32;

    // The next byte of the line; its line end (a carriage return or a line
    // feed) makes the verdict kDone when everything before it was HTTP/1.x.
    Verdict Feed(char c);

    // The method has ended: its length is known.
    bool PastMethod() const { return part_ != Part::kMethod; }
    // Filled once the verdict is kDone (the target and the method as offsets
    // from the line's first byte).
    std::size_t MethodLength() const { return methodLength_; }
    std::size_t TargetStart() const { return targetStart_; }
    std::size_t TargetLength() const { return targetLength_; }
    int MinorVersion() const { return minorVersion_; }
    // Bytes fed so far, the line end included once done.
    std::size_t Fed() const { return fed_; }

private:
    enum class Part { kMethod, kBeforeTarget, kTarget, kBeforeVersion, kVersion, kDone, kNotHttp };
    Verdict NotHttp();
    Verdict FeedVersion(char c);

    Part part_ = Part::kMethod;
    std::size_t fed_ = 0;
    std::size_t methodLength_ = 0;
    std::size_t targetStart_ = 0;
    std::size_t targetLength_ = 0;
    std::size_t versionLength_ = 0;
    int minorVersion_ = 1;
};

// The whole first line of `bytes` through the reader: kDone with the reader
// filled, kNotHttp, or kGoing when the bytes end before the line does.
RequestLineReader::Verdict ReadRequestLine(std::string_view bytes, RequestLineReader& reader);

}  // namespace hbt

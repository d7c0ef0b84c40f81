// Request heads as the proxy takes them: the scanner decides on the first line
// whether the bytes are HTTP/1.x and finds the head's end, Parse takes the head
// apart or refuses it. No socket is needed.
#include <gtest/gtest.h>

#include "http/http_request.h"

namespace hbt {
namespace {

// The parser must return these refusal texts exactly, byte for byte.
constexpr char kNoHost[] =
    "Cannot extract Host name from the HTTP request. Please make sure that client uses HTTP protocol.";
constexpr char kNoUrl[] =
    "Cannot extract URL from the HTTP request. Please make sure that client uses HTTP protocol.";

// What the proxy makes of a head: "HTTP" (decided), "not HTTP", or the refusal's status.
struct HeadCase {
    const char* name;
    std::string bytes;
    // "HTTP", "not HTTP", "incomplete", or the refusal status as text, such as "400" or "431".
    const char* verdict;
    const char* method = "";
    const char* host = "";
    const char* path = "";
    // True in the table for absolute-form targets and for heads carrying a Proxy-Connection header
    // in any case.
    bool proxyStyle = false;
    // Left empty when the row does not check the text.
    const char* error = "";  // the refusal's text, where it matters
};

// The request has no socket, because Parse works on rawRequest alone.
struct Taken {
    std::string verdict;
    HttpRequest request{nullptr, false};
};

// Follows the proxy's order: the scanner first, then Parse only on a complete head. The head is
// cut at scan.length, so bytes after it, like the "{}" body in Patch, are never parsed.
Taken TakeAsTheProxyDoes(const std::string& bytes) {
    Taken taken;
    RequestHeadScanner scanner(false);
    const HeadScan scan = scanner.Scan(bytes);
    switch (scan.outcome) {
    case HeadScan::Outcome::kNotHttp:
        taken.verdict = "not HTTP";
        return taken;
    case HeadScan::Outcome::kTooLarge:
        taken.verdict = "431";
        return taken;
    case HeadScan::Outcome::kNeedMore:
        taken.verdict = "incomplete";
        return taken;
    case HeadScan::Outcome::kComplete:
        break;
    }
    taken.request.rawRequest = bytes.substr(0, scan.length);
    // When Parse refuses, the verdict becomes the refusal's status, such as "400".
    taken.verdict = taken.request.Parse() ? "HTTP" : std::to_string(taken.request.refusal.status);
    return taken;
}

class RequestHeads : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeads, AreDecidedRefusedOrPassedOnAsTheirFirstLineSays) {
    const HeadCase& c = GetParam();
    const Taken taken = TakeAsTheProxyDoes(c.bytes);
    // A mismatch prints the parser's errorText to help find the cause.
    ASSERT_EQ(taken.verdict, c.verdict) << taken.request.errorText;
    const HttpRequest& request = taken.request;
    if (taken.verdict == "HTTP") {
        EXPECT_EQ(request.method, c.method);
        EXPECT_EQ(request.requestHost, c.host);
        EXPECT_EQ(request.requestPath, c.path);
        EXPECT_EQ(request.proxyStyle, c.proxyStyle);
        // Checked only on accepted heads. CONFIG shows that a method merely sharing letters with
        // CONNECT is not a tunnel.
        EXPECT_EQ(request.isConnect, request.method == "CONNECT");
    } else if (*c.error != '\0') {
        EXPECT_EQ(request.errorText, c.error);
        EXPECT_EQ(request.refusal.text, c.error);
    }
}

// Host values lose their port but keep IPv6 brackets. An absolute target sets proxyStyle, must
// equal the Host header exactly, case included, and turns a missing path into "/" with its query
// kept ("/?q"). The asterisk form becomes "/". CONNECT through Parse is refused with kNoUrl.
// TooLarge never ends its head, so the size limit decides before any line end.
INSTANTIATE_TEST_SUITE_P(
    Table, RequestHeads,
    ::testing::Values(
        HeadCase{"OriginFormPortCut", "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", "HTTP", "GET",
                 "example.com", "/"},
        HeadCase{"Patch", "PATCH /api/item HTTP/1.1\r\nHost: a.example\r\nContent-Length: 2\r\n\r\n{}", "HTTP",
                 "PATCH", "a.example", "/api/item"},
        HeadCase{"WebDavMethod", "PROPFIND /dav/ HTTP/1.1\r\nHost: a.example\r\nDepth: 1\r\n\r\n", "HTTP",
                 "PROPFIND", "a.example", "/dav/"},
        HeadCase{"CustomMethod", "X-SYNC.v2 /q HTTP/1.1\r\nHost: a.example\r\n\r\n", "HTTP", "X-SYNC.v2",
                 "a.example", "/q"},
        // Only the exact method CONNECT is a tunnel.
        HeadCase{"ConfigIsNoTunnel", "CONFIG /x HTTP/1.1\r\nHost: a.example\r\n\r\n", "HTTP", "CONFIG",
                 "a.example", "/x"},
        HeadCase{"LowerCaseHostName", "GET / HTTP/1.1\r\nhost: a.example\r\n\r\n", "HTTP", "GET", "a.example",
                 "/"},
        HeadCase{"NoBlankAfterColon", "GET / HTTP/1.1\r\nHost:a.example\r\n\r\n", "HTTP", "GET", "a.example", "/"},
        HeadCase{"BlanksAndTabsAroundValue", "GET / HTTP/1.1\r\nHOST: \t a.example \t\r\n\r\n", "HTTP", "GET",
                 "a.example", "/"},
        HeadCase{"BareLineFeeds", "GET /p HTTP/1.1\nHost: a.example\n\n", "HTTP", "GET", "a.example", "/p"},
        HeadCase{"Http10WithoutHostIsLeftToTheDestination", "GET / HTTP/1.0\r\n\r\n", "HTTP", "GET", "", "/"},
        HeadCase{"Http10WithHost", "GET /a HTTP/1.0\r\nHost: a.example\r\n\r\n", "HTTP", "GET", "a.example", "/a"},
        HeadCase{"Ipv6LiteralKeepsItsBrackets", "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", "HTTP",
                 "GET", "[2001:db8::1]", "/"},
        HeadCase{"AbsoluteIpv6LiteralMatchesTheHostHeader",
                 "GET http://[2001:db8::1]:81/x HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n", "HTTP", "GET",
                 "[2001:db8::1]", "/x", true},
        HeadCase{"AbsoluteWithProxyHeader",
                 "GET http://example.com/a?b HTTP/1.1\r\nHost: example.com\r\nProxy-Connection: keep-alive\r\n\r\n",
                 "HTTP", "GET", "example.com", "/a?b", true},
        HeadCase{"AbsoluteWithoutHostHeader", "GET HTTPS://a.example:81/x HTTP/1.1\r\n\r\n", "HTTP", "GET",
                 "a.example", "/x", true},
        HeadCase{"AbsoluteWithoutPathIsTheRoot", "GET http://a.example?q HTTP/1.1\r\n\r\n", "HTTP", "GET",
                 "a.example", "/?q", true},
        HeadCase{"ProxyHeaderAnyCaseAnyBlanks", "GET /p HTTP/1.1\r\nHost: h\r\nproxy-connection:close\r\n\r\n",
                 "HTTP", "GET", "h", "/p", true},
        HeadCase{"AsteriskForm", "OPTIONS * HTTP/1.1\r\nHost: a.example\r\n\r\n", "HTTP", "OPTIONS", "a.example",
                 "/"},
        HeadCase{"Connect", "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n", "400", "", "", "",
                 false, kNoUrl},

        HeadCase{"TlsHello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), "not HTTP"},
        HeadCase{"Http2Preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", "not HTTP"},
        HeadCase{"Http09", "GET /\r\n\r\n", "not HTTP"},
        HeadCase{"BinaryProtocol", std::string("\0\0\0\x2a\x01", 5), "not HTTP"},
        HeadCase{"TextProtocol", "HELO mail.example\r\n", "not HTTP"},
        HeadCase{"NoBlankAtAll", "GET\r\n\r\n", "not HTTP"},
        HeadCase{"OtherVersion", "GET / HTTP/1.2\r\nHost: a\r\n\r\n", "not HTTP"},
        HeadCase{"HeadArrivingUnfinished", "GET / HTTP/1.1\r\nHost: a", "incomplete"},

        HeadCase{"Http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", "400", "", "", "", false, kNoHost},
        HeadCase{"EmptyHostIsNoHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "400", "", "", "", false, kNoHost},
        HeadCase{"TwoHosts", "GET / HTTP/1.1\r\nHost: a.example\r\nhost: b.example\r\n\r\n", "400", "", "", "",
                 false, "The request has more than one Host header."},
        HeadCase{"BlankBeforeColon", "GET / HTTP/1.1\r\nHost : a.example\r\n\r\n", "400", "", "", "", false,
                 "A header name is followed by a blank before its colon."},
        HeadCase{"FoldedLine", "GET / HTTP/1.1\r\nHost: a.example\r\nX-A: 1\r\n 2\r\n\r\n", "400", "", "", "",
                 false, "A header line is folded onto the one before it."},
        HeadCase{"LineWithoutColon", "GET / HTTP/1.1\r\nHost a.example\r\n\r\n", "400"},
        HeadCase{"HostWithMarkup", "GET / HTTP/1.1\r\nHost: a<b>.example\r\n\r\n", "400"},
        HeadCase{"HostsDiffer", "GET http://a.example/ HTTP/1.1\r\nHost: b.example\r\n\r\n", "400", "", "", "",
                 false, "Cannot extract Host name from the HTTP request. Hosts are not equal. (b.example <> a.example)"},
        HeadCase{"HostsDifferInCase", "GET http://a.example/ HTTP/1.1\r\nHost: A.example\r\n\r\n", "400", "", "",
                 "", false,
                 "Cannot extract Host name from the HTTP request. Hosts are not equal. (A.example <> a.example)"},
        HeadCase{"TargetInNoForm", "GET a.example/x HTTP/1.1\r\nHost: a.example\r\n\r\n", "400", "", "", "",
                 false, kNoUrl},
        HeadCase{"LengthNotANumber", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1e3\r\n\r\n", "400"},
        HeadCase{"LengthsDiffer", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
                 "400"},
        HeadCase{"CodingWithoutChunked", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n", "400"},
        HeadCase{"TooLarge", "GET / HTTP/1.1\r\nX: " + std::string(HttpRequest::maxRequestHeadSize, 'x'), "431"}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows show the framing rules. No length or coding means no body. Content-Length is found in
// any case. A repeated equal value "7, 7" gives 7. Chunked, in any case and last in the codings,
// wins over Content-Length and leaves length 0.
TEST(RequestHeadBody, FramingFollowsTheHead) {
    struct Case {
        const char* head;
        BodyFraming::Kind kind;
        uint64_t length;
    };
    for (const Case& c : {Case{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", BodyFraming::Kind::kNone, 0},
                          Case{"PUT / HTTP/1.1\r\nHost: a\r\ncontent-length: 12\r\n\r\n", BodyFraming::Kind::kLength, 12},
                          Case{"PUT / HTTP/1.1\r\nHost: a\r\nContent-Length: 7, 7\r\n\r\n", BodyFraming::Kind::kLength, 7},
                          Case{"PUT / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, Chunked\r\nContent-Length: 3\r\n\r\n",
                               BodyFraming::Kind::kChunked, 0}}) {
        // A fresh request per row, so nothing parsed for one head carries over to the next.
        HttpRequest request(nullptr, false);
        request.rawRequest = c.head;
        ASSERT_TRUE(request.Parse()) << c.head << request.errorText;
        EXPECT_EQ(request.Body().kind, c.kind) << c.head;
        EXPECT_EQ(request.Body().length, c.length) << c.head;
    }
}

// A copied request still finds its fields: they are kept as offsets.
TEST(RequestHeadFields, SurviveACopyOfTheRequest) {
    HttpRequest request(nullptr, false);
    request.rawRequest = "GET / HTTP/1.1\r\nHost: a\r\nUser-Agent:  curl/8.0 \r\n\r\n";
    ASSERT_TRUE(request.Parse());
    const HttpRequest copy = request;
    // The original's buffer is overwritten with '#' at the same size. The copy must still find the
    // value, trimmed of its surrounding blanks and looked up in a different case, so it reads its
    // own bytes.
    request.rawRequest.assign(request.rawRequest.size(), '#');
    EXPECT_EQ(copy.Field("user-agent"), "curl/8.0");
    EXPECT_FALSE(copy.Field("Accept").has_value());
}

// Later values replace earlier ones for the same name. "flag", which has no '=', joins the next
// name as "flag&v". Values are kept undecoded, '%' and '+' included.
TEST(HttpRequestParseQuery, SplitsParametersLaterNameWins) {
    HttpRequest request(nullptr, true);
    request.requestPath = "/add_rule?host=a.example&orig_url=x&host=b.example&flag&v=%41+b";
    ASSERT_TRUE(request.ParseQuery());
    EXPECT_EQ(request.pathWithoutQuery, "/add_rule");
    const std::map<std::string, std::string> expected = {
        {"host", "b.example"}, {"orig_url", "x"}, {"flag&v", "%41+b"}};
    EXPECT_EQ(request.queryParameters, expected);
}

// An empty path fails without setting errorText. A path without '?' succeeds but leaves
// pathWithoutQuery empty instead of copying the path.
TEST(HttpRequestParseQuery, EmptyPathFailsAndNoQueryLeavesOutputsEmpty) {
    HttpRequest empty(nullptr, true);
    EXPECT_FALSE(empty.ParseQuery());
    EXPECT_TRUE(empty.errorText.empty());

    HttpRequest plain(nullptr, true);
    plain.requestPath = "/add_rule";
    EXPECT_TRUE(plain.ParseQuery());
    EXPECT_TRUE(plain.pathWithoutQuery.empty());
    EXPECT_TRUE(plain.queryParameters.empty());
}

}  // namespace
}  // namespace hbt

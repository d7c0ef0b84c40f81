/*
 * Assembles the control endpoint's HTML answers as whole HTTP responses. Each shares the no-cache
 * header block and the block page's prologue and footer, and the result pages also share its
 * style. ResultPage frames a title and a heading with a link back to the original URL.
 */
#include "http/control_pages.h"

#include "http/page_parts.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

constexpr char kPageHeaders[] = "Pragma: no-cache\r\nCache-Control: no-cache\r\nConnection: close\r\n\r\n<HTML><BODY>";

// The page after a link that changed a setting: the title's end, the heading
// (markup) and the way back to the page the user was on.
std::string ResultPage(const std::string& title, const std::string& heading, const std::string& originalUrl,
                       std::time_t now) {
    // Only the URL is escaped here; title and heading go in as given, so the builders below escape
    // what they put in them.
    const std::string shownUrl = HtmlEscape(originalUrl);
    std::string page = std::string("HTTP/1.1 200 OK\r\n") + kPageHeaders;
    page += PageDocumentPrologue();
    page += "<title>Harbinet - " + title + "</title>\r\n";
    page += PageStyleBlock();
    page += "</head>\r\n<body>\r\n<h2>" + heading + "</h2>\r\n";
    page += pageSeparator;
    page += "<p>You can now continue working with the original URL: <a href=\"http://" + shownUrl + "\">http://" +
            shownUrl + "</a></p>\r\n";
    page += pageSeparator;
    page += "\r\n";
    page += PageFooter(now);
    page += "</body></html>\r\n";
    return page;
}

}  // namespace

std::string BuildControlResultPage(const std::string& host, ExclusionTerm term, bool covered,
                                   const std::wstring& message, const std::string& originalUrl, std::time_t now) {
    // A permanent term adds nothing; any other term appends a space and its words to the heading.
    const std::string lasting = term == ExclusionTerm::kPermanent ? "" : " " + std::string(ExclusionTermWords(term));
    const std::string shownHost = HtmlEscape(host);
    return ResultPage("add rule for " + shownHost,
                      covered ? "Hostname " + shownHost + " added to the exclusion list" + lasting + "."
                              : "Could not add " + shownHost + " to the exclusion list: " +
                                    HtmlEscape(WideToUtf8(message)),
                      originalUrl, now);
}

std::string BuildControlLocalNetworkPage(const std::wstring& refusal, const std::string& originalUrl,
                                         std::time_t now) {
    return ResultPage("local network",
                      refusal.empty() ? "Harbinet leaves the local network alone now."
                                      : "Could not leave the local network alone: " + HtmlEscape(WideToUtf8(refusal)),
                      originalUrl, now);
}

std::string BuildControlBadRequestPage(std::time_t now) {
    // Unlike the result pages, this page carries no style block and no link back.
    std::string page = std::string("HTTP/1.1 400 Bad Request\r\n") + kPageHeaders;
    page += PageDocumentPrologue();
    page += "<title>Harbinet - Bad Request</title>\r\n</head>\r\n<body>\r\n<h2>Bad Request</h2>\r\n"
            "<p>The request is incorrect</p>\r\n\r\n";
    page += PageFooter(now);
    page += "</body></html>\r\n";
    return page;
}

}  // namespace hbt

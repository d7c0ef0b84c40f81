/*
 * Builds the whole HTTP response for a plain-HTTP request that is blocked or redirected. It writes
 * the status line and headers, then an HTML page with the prologue, title and requested URL, a
 * middle cell chosen for a loop, available HTTPS or unavailable HTTPS, either exclusion links or a
 * note for forwarded connections, and the footer. Every helper appends to one string that
 * BuildResponseText reserves up front from the lengths of the request's texts. Request text is
 * passed through HtmlEscape before it enters markup and through AppendHeaderSafe before it enters
 * Location. Links to the control endpoint carry the URL in Base64Url along with the
 * ExclusionLinkToken.
 */
#include "http/response_page.h"

#include <string_view>

#include "http/exclusion_link_token.h"
#include "http/page_parts.h"
#include "platform/socket_address.h"
#include "rules/timed_exclusion.h"
#include "text/application_name.h"
#include "text/text_conversion.h"

namespace hbt {
namespace {

constexpr char kRedCross[] =
    "\t\t<td style=\"color: red; font-size: 300%; text-align: left; vertical-align: top;\">&#x2717;</td>\r\n";
constexpr char kGreenCheck[] =
    "\t\t<td style=\"color: green; font-size: 300%; text-align: left; vertical-align: top;\">&#x2713;</td>\r\n";
constexpr char kMoreInfoSwitch[] =
    "<a id=\"show_more_info_id\" onclick=\"document.getElementById('more_info_id').style.display='block'; "
    "document.getElementById('show_more_info_id').style.display='none';\" class=\"spoiler\">More info</a>"
    "<span id=\"more_info_id\" class=\"spoiler_content\">";

// The page is written into one string, reserved once: no part of it is a
// string of its own.
void AppendLink(std::string& out, std::string_view scheme, std::string_view host, std::string_view path) {
    // `host` and `path` are written as given, so callers pass them already escaped; the same text
    // serves as both the href and the shown text.
    out.append("<a href=\"").append(scheme).append(host).append(path);
    out.append("\">").append(scheme).append(host).append(path).append("</a>");
}

bool IsIpv4Text(const std::string& host) {
    const auto address = ParseIpAddress(host, 0);
    // Only an IPv4 literal gives true; a name, or IPv6 text, gives false.
    return address && address->IsIpv4();
}

// A path may run across line ends when its request line has no blank after
// the target; encode them so that it cannot add header lines of its own.
void AppendHeaderSafe(std::string& out, std::string_view text) {
    // Only CR and LF are encoded; every other byte, blanks included, is written unchanged.
    for (const char c : text) {
        if (c == '\r') {
            out += "%0D";
        } else if (c == '\n') {
            out += "%0A";
        } else {
            out += c;
        }
    }
}

void AppendStatusAndHeaders(std::string& out, const ResponseInputs& in) {
    if (in.redirect) {
        out += "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://";
        AppendHeaderSafe(out, in.redirectHost);
        AppendHeaderSafe(out, in.path);
        out += "\r\n";
    } else {
        out += "HTTP/1.1 403 Forbidden\r\n";
    }
    // Both branches share the no-cache headers and the empty line that ends the head; the body's
    // opening tags follow directly.
    out += "Pragma: no-cache\r\nCache-Control: no-cache\r\n\r\n<HTML><BODY>";
}

// `host` and `path` arrive here already escaped by BuildResponseText.
void AppendPageHead(std::string& out, const std::string& host, const std::string& path) {
    out += PageDocumentPrologue();
    out.append("<title>").append(host).append(" blocked by Harbinet</title>\r\n");
    out += PageStyleBlock();
    out += "</head>\r\n<body>\r\n<h2>Non-secure HTTP Connection Blocked by  Harbinet</h2>\r\n";
    out += "<p><strong>Requested URL:</strong> ";
    AppendLink(out, "http://", host, path);
    out += "</p>\r\n";
}

void AppendLoopCell(std::string& out, const ConnectionDescription& connection, const std::string& host) {
    // The application name is escaped here and `host` was escaped by the caller; the destination's
    // address text is written as it is.
    out.append(kRedCross)
        .append("\t\t<td ><span style=\"color: red; font-size: 200%;\">Infinite loop connection detected!</span>\r\n"
                "\t\t<br>Application <strong>")
        .append(HtmlEscape(std::string(ApplicationFileName(connection.applicationPath))))
        .append("</strong> has likely caused an infinite loop connection to <strong>")
        .append(SocketAddressText(connection.destination))
        .append(" (")
        .append(host)
        .append(")</strong>. Please remove <strong>")
        .append(host)
        .append("</strong> from the Exclusion List or disable third-party software that is causing the loop "
                "connection.</td>\r\n");
}

// The switch and the hidden rows of the messages.
void AppendMoreInfo(std::string& out, const std::vector<CheckMessage>& messages) {
    out += kMoreInfoSwitch;
    out += "<br /><table border=\"0\" cellpadding=\"0\" cellspacing=\"1\">\r\n";
    for (const CheckMessage& message : messages) {
        out.append("\t<tr><td>").append(HtmlEscape(message.text)).append("</td></tr>");
    }
    out += "</table></span>\r\n";
}

void AppendSecureLink(std::string& out, const ResponseInputs& in) {
    // Escaped here because ResponseInputs holds the raw request text.
    AppendLink(out, "https://", HtmlEscape(in.redirectHost), HtmlEscape(in.path));
}

void AppendUnavailableCell(std::string& out, const ResponseInputs& in, const std::string& host) {
    out.append(kRedCross).append("\t\t<td >Secure alternative: ");
    AppendSecureLink(out, in);
    out += "<br />HTTPS is not available for ";
    AppendLink(out, "https://", host, "");
    out += "<br />\r\n";
    AppendMoreInfo(out, in.messages);
    out += "</td>\r\n";
}

void AppendAvailableCell(std::string& out, const ResponseInputs& in) {
    out.append(kGreenCheck).append("\t\t<td >Use secure alternative: ");
    AppendSecureLink(out, in);
    // The hidden messages appear here only when decidedBy is set, whereas the unavailable cell
    // always lists them.
    if (!in.decidedBy.empty()) {
        out += "<br />\r\n";
        AppendMoreInfo(out, in.messages);
    }
    out += "</td>\r\n";
}

void AppendMiddleCell(std::string& out, const ResponseInputs& in, const ConnectionDescription& connection,
                      const std::string& host) {
    // A loop takes precedence over availability, and exactly one of the three cells is written.
    if (in.loop) return AppendLoopCell(out, connection, host);
    if (in.available) return AppendAvailableCell(out, in);
    AppendUnavailableCell(out, in, host);
}

// A block page for the local network offers to leave the local network alone, through the control endpoint.
void AppendLocalNetworkOffer(std::string& out, const ResponseInputs& in) {
    // Offered only on a plain block page; redirect pages and loop pages go without it.
    if (!in.localNetwork || in.redirect || in.loop) return;
    out.append("<p><strong>").append(HtmlEscape(in.host)).append(" is on the local network.</strong> ");
    out.append("<a href=\"http://127.0.0.1:").append(std::to_string(in.controlPort));
    // The host and path are joined and Base64Url-encoded, so the URL's own & and = cannot break
    // this query string.
    out.append("/leave_local_network?orig_url=").append(Base64UrlEncode(in.host + in.path));
    out.append("&token=").append(ExclusionLinkToken()).append("\">");
    out.append("Leave the local network alone</a> (plain HTTP to local addresses and names passes in every mode)</p>\r\n");
}

std::string_view Hint(const ResponseInputs& in) {
    // Unavailable HTTPS gets the mode hint; only when HTTPS is available and automatic redirects
    // are off is the redirect hint given.
    if (!in.available) return "<p>Hint: You can switch Harbinet to Best-Efforts Mode to avoid such notifications.</p>\r\n";
    if (!in.autoRedirect) return "<p>Hint: You can enable automatic redirects in Harbinet preferences.</p>\r\n";
    return "";
}

void AppendExclusionLinks(std::string& out, const std::string& host, const std::string& path, uint16_t controlPort) {
    const std::string port = std::to_string(controlPort);
    // Computed once and shared by every anchor on the page.
    const std::string origUrl = Base64UrlEncode(host + path);
    auto anchor = [&](std::string_view prefix, std::string_view shown, std::string_view term, std::string_view text) {
        out.append("<a href=\"http://127.0.0.1:").append(port);
        out.append("/add_rule?host=").append(prefix).append(shown).append("&orig_url=").append(origUrl);
        if (!term.empty()) out.append("&for=").append(term);
        out.append("&token=").append(ExclusionLinkToken()).append("\">").append(text).append("</a>");
    };
    // The permanent exclusion first, then the timed ones.
    auto link = [&](std::string_view prefix, std::string_view pattern) {
        const std::string shown = HtmlEscape(pattern);
        // The permanent link carries no for= parameter and shows the pattern itself as its text.
        anchor(prefix, shown, "", std::string(prefix) + shown);
        const char* separator = " (";
        // Each pattern therefore yields four anchors: permanent, hour, day and session.
        for (const ExclusionTerm term : {ExclusionTerm::kHour, ExclusionTerm::kDay, ExclusionTerm::kSession}) {
            out += separator;
            anchor(prefix, shown, ExclusionTermKey(term), ExclusionTermWords(term));
            separator = " | ";
        }
        out += ")</br>\r\n";
    };
    out += "<p><strong>Add to the exclusion list:</strong></br>";
    link("", host);
    // An IPv4 address gets only its exact entry, with no wildcard forms.
    if (!IsIpv4Text(host)) {
        // A host beginning with "www" gets no "*." form of itself, only of its suffixes.
        if (host.compare(0, 3, "www") != 0) link("*.", host);
        for (std::size_t dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
            const std::string_view suffix = std::string_view(host).substr(dot + 1);
            // Only suffixes that still contain a dot are offered, so a bare top-level name never
            // is. Example: a.b.example.com gives *.a.b.example.com, *.b.example.com and
            // *.example.com, while "com" is skipped.
            if (!suffix.empty() && suffix.find('.') != std::string_view::npos) link("*.", suffix);
        }
    }
    out += "</p>";
}

// A forwarded connect's client cannot reach this machine's settings, and must
// not change them: it is told who decides instead.
void AppendForwardedNote(std::string& out, const ConnectionDescription& connection) {
    out.append("<p>This connection came from <strong>")
        .append(HtmlEscape(connection.applicationPath))
        .append("</strong> through the computer that enforces HTTPS for this network. To reach this site anyway, "
                "ask the administrator of this network.</p>\r\n");
}

// What a page takes, but for its texts from the request: the page reserves
// this and their length, so it is written without growing.
constexpr std::size_t kPageFrameBytes = 4608;

}  // namespace

std::string ExclusionLinks(const std::string& host, const std::string& path, uint16_t controlPort) {
    std::string links;
    AppendExclusionLinks(links, host, path, controlPort);
    return links;
}

std::string BuildResponseText(const ResponseInputs& in, const ConnectionDescription& connection, std::time_t now) {
    std::string response;
    std::size_t messagesLength = 0;
    // Twice the messages' raw length is reserved below, to allow for the growth that escaping
    // causes.
    for (const CheckMessage& message : in.messages) messagesLength += message.text.size();
    // Each pattern's line of exclusion links names the host and the encoded URL four times.
    response.reserve(kPageFrameBytes + 48 * (in.host.size() + in.path.size()) + in.redirectHost.size() +
                     2 * messagesLength);
    AppendStatusAndHeaders(response, in);
    // Escaped once and reused for the title, the link and the middle cell; AppendExclusionLinks
    // takes the raw host instead and escapes each pattern itself.
    const std::string host = HtmlEscape(in.host);
    AppendPageHead(response, host, HtmlEscape(in.path));
    response += pageSeparator;
    response += "<table border=\"0\" cellpadding=\"10\" cellspacing=\"1\">\r\n\t<tr>\r\n";
    AppendMiddleCell(response, in, connection, host);
    response += "\t</tr>\r\n</table>\r\n";
    response += pageSeparator;
    // A forwarded connection gets only the note: no exclusion links, no local-network offer and no
    // hint.
    if (connection.forwarded) {
        AppendForwardedNote(response, connection);
    } else {
        AppendExclusionLinks(response, in.host, in.path, in.controlPort);
        AppendLocalNetworkOffer(response, in);
        response += Hint(in);
    }
    // The footer's time comes from `now`, and with the per-second cache, pages built within the
    // same second show the same time.
    AppendPageFooter(response, now);
    response += "</body></html>\r\n";
    return response;
}

}  // namespace hbt

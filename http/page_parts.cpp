/*
 * Supplies the fixed HTML pieces that pages are assembled from, and the small encoders those pages
 * use. The prologue and the style block are compile-time constants handed out as views. The footer
 * formats the local time at most once per second per thread, then appends the site link with the
 * version and build label. HtmlEscape guards text placed into markup, and the Base64Url pair turns
 * a URL into a query-parameter value and back again.
 */
#include "http/page_parts.h"

#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>

#include "product/version.h"

namespace hbt {
namespace {

constexpr std::string_view kPrologue =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\r\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n"
    "<head>\r\n"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\r\n";

// The four stop positions shared by the prefixed and unprefixed gradient lines; the macro is
// undefined after kStyleBlock, so it reaches no other code.
#define HBT_GRADIENT_STOPS \
    "rgba(170,170,170,0) 0%, rgba(170,170,170,1) 20%, rgba(170,170,170,1) 80%, rgba(170,170,170,0) 100%"

constexpr std::string_view kStyleBlock =
    "<style type=\"text/css\">\r\n"
    ".hr_table {\r\n"
    "\tbackground: -moz-linear-gradient(left, " HBT_GRADIENT_STOPS "); /* FF3.6+ */\r\n"
    "\tbackground: -webkit-gradient(linear, left top, right top, color-stop(0%,rgba(170,170,170,0)), "
    "color-stop(20%,rgba(170,170,170,1)), color-stop(80%,rgba(170,170,170,1)), "
    "color-stop(100%,rgba(170,170,170,0))); /* Chrome,Safari4+ */\r\n"
    "\tbackground: -webkit-linear-gradient(left, " HBT_GRADIENT_STOPS "); /* Chrome10+,Safari5.1+ */\r\n"
    "\tbackground: -o-linear-gradient(left, " HBT_GRADIENT_STOPS "); /* Opera 11.10+ */\r\n"
    "\tbackground: -ms-linear-gradient(left, " HBT_GRADIENT_STOPS "); /* IE10+ */\r\n"
    "\tbackground: linear-gradient(to right, " HBT_GRADIENT_STOPS "); /* W3C */\r\n"
    "}\r\n"
    ".spoiler {\r\n"
    "\tborder-bottom: 1px dashed;\r\n"
    "\tcolor: gray;\r\n"
    "\tcursor: pointer;\r\n"
    "}\r\n"
    ".spoiler:hover {\r\n"
    "\tcolor: black;\r\n"
    "}\r\n"
    ".spoiler_content {\r\n"
    "\tdisplay: none;\r\n"
    "}\r\n"
    "</style>\r\n"
    "<noscript><style type=\"text/css\">.spoiler_content { display: block; } .spoiler { display: none; }"
    "</style></noscript>\r\n";

#undef HBT_GRADIENT_STOPS

// Index i holds the character for the 6-bit value i, and Base64UrlDecode relies on a character's
// position being its value; the array also ends in the terminating null that strchr can find.
constexpr char kBase64UrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

std::string_view PageDocumentPrologue() { return kPrologue; }

std::string_view PageStyleBlock() { return kStyleBlock; }

namespace {

// The footer's time in the classic "%c" form, whatever the program's locale.
std::string ClassicLocalTime(std::time_t now) {
    std::tm local{};
    // localtime_r writes into the caller's struct, so threads formatting footers at the same time
    // share no static buffer.
    localtime_r(&now, &local);
    std::ostringstream time;
    // The classic locale keeps "%c" in the C form, whatever global locale the program has set.
    time.imbue(std::locale::classic());
    time << std::put_time(&local, "%c");
    return time.str();
}

}  // namespace

void AppendPageFooter(std::string& out, std::time_t now) {
    // Pages come many a second: each thread formats the time once for each second.
    thread_local std::time_t formattedSecond = -1;
    thread_local std::string formatted;
    if (now != formattedSecond) {
        formatted = ClassicLocalTime(now);
        formattedSecond = now;
    }
    // Appends straight into `out`, so a string that BuildResponseText has already reserved does
    // not have to grow here.
    out.append("<p>").append(formatted).append("<br />\r\n<a href=\"https://").append(kVendorWebSiteHost);
    out.append("\">Harbinet v").append(ShortVersion()).append(" ").append(BuildLabel()).append("</a></p>\r\n");
}

std::string PageFooter(std::time_t now) {
    std::string footer;
    AppendPageFooter(footer, now);
    return footer;
}

// Only the five characters that can end text or an attribute value are replaced; other bytes,
// UTF-8 included, pass through. Example: a<b"c becomes a&lt;b&quot;c.
std::string HtmlEscape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string Base64UrlEncode(std::string_view bytes) {
    std::string encoded;
    // Reserves four characters per started group of three bytes: 5 bytes reserve (5+2)/3*4 = 8,
    // although without padding only 7 are written.
    encoded.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte is cast to uint8_t first, so a negative char cannot sign-extend into the upper
        // bits of the 24-bit group.
        const uint32_t group = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                               static_cast<uint8_t>(bytes[i + 2]);
        // Takes the group's four 6-bit pieces from the highest down, at shifts 18, 12, 6 and 0.
        for (int shift = 18; shift >= 0; shift -= 6) encoded += kBase64UrlAlphabet[(group >> shift) & 63];
    }
    // 0, 1 or 2 bytes are left. Example: one byte 0xFF gives the group 0xFF0000, then the values
    // 63 and 48, which is "_w".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes stay zero, so the low bits of the last character are zero padding.
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (rest == 2) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        // One byte gives two characters, two bytes three.
        for (std::size_t k = 0; k <= rest; ++k) encoded += kBase64UrlAlphabet[(group >> (18 - 6 * k)) & 63];
    }
    return encoded;
}

std::string Base64UrlDecode(std::string_view text) {
    std::string decoded;
    uint32_t group = 0;
    int count = 0;
    for (char c : text) {
        // strchr also finds the alphabet's terminating null, so a '\0' in `text` would give a
        // match; the next line stops there, as it does at any other foreign character.
        const char* found = std::strchr(kBase64UrlAlphabet, c);
        if (c == '\0' || !found) break;
        group = (group << 6) | static_cast<uint32_t>(found - kBase64UrlAlphabet);
        // Four characters hold 24 bits, which are written out as three bytes, most significant
        // first.
        if (++count == 4) {
            decoded += static_cast<char>((group >> 16) & 0xFF);
            decoded += static_cast<char>((group >> 8) & 0xFF);
            decoded += static_cast<char>(group & 0xFF);
            group = 0;
            count = 0;
        }
    }
    // Two leftover characters carry 12 bits: one byte and 4 padding bits. Three carry 18 bits: two
    // bytes and 2 padding bits. A single leftover character gives no byte. Example: "_w" gives the
    // group 0xFF0, and 0xFF0 >> 4 is 0xFF.
    if (count == 2) {
        decoded += static_cast<char>((group >> 4) & 0xFF);
    } else if (count == 3) {
        decoded += static_cast<char>((group >> 10) & 0xFF);
        decoded += static_cast<char>((group >> 2) & 0xFF);
    }
    return decoded;
}

}  // namespace hbt

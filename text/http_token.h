#pragma once
// The character classes of HTTP's grammar (RFC 9110 §5.6) that more than one
// reader of HTTP needs: the request reader and the Strict-Transport-Security reader.
#include <string_view>

namespace hbt {

// A token character (tchar): visible ASCII except the delimiters.
inline bool IsHttpTokenChar(char c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Optional whitespace (OWS): a blank or a tab.
inline bool IsHttpBlank(char c) { return c == ' ' || c == '\t'; }

// Two names equal without regard to ASCII letter case, as header names compare.
inline bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

inline bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace hbt

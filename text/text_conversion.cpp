/*
 * Converts between UTF-8, UTF-16, wide and byte-per-character strings. The two UTF-8 readers go
 * through DecodeOne and the two UTF-8 writers through EncodeOne, so malformed input becomes U+FFFD
 * the same way in each of them. UTF-16 input joins surrogate pairs with JoinSurrogates wherever
 * the target can hold the joined value. WidenBytes, AppendWidened and NarrowBytes do no decoding
 * and only copy byte values.
 */
#include "text/text_conversion.h"

namespace hbt {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
// For example, D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
char32_t JoinSurrogates(char32_t high, char32_t low) { return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00); }

// Decodes one UTF-8 sequence at text[i]; advances i past what it consumed.
char32_t DecodeOne(std::string_view text, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int extra;
    char32_t cp;
    char32_t minimum;
    // The lead byte's top bits give the sequence length and its payload bits; a stray continuation
    // byte, or a lead of F8 and above, falls to the replacement case.
    if ((lead & 0xE0) == 0xC0) {
        extra = 1, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cp = lead & 0x07, minimum = 0x10000;
    } else {
        ++i;
        return kReplacement;
    }
    // On a short or broken sequence only the lead byte is consumed, so decoding resumes at the
    // next byte and a valid character after it survives.
    if (i + extra >= text.size()) {  // truncated sequence
        ++i;
        return kReplacement;
    }
    for (int k = 1; k <= extra; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xC0) != 0x80) {
            ++i;
            return kReplacement;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += extra + 1;
    // Checked after the whole sequence is consumed: an overlong C0 80 decodes to 0, below the
    // minimum 0x80, and yields a single replacement for both bytes. Encoded surrogates and values
    // past U+10FFFF are refused the same way.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    return cp;
}

void EncodeOne(char32_t cp, std::string& out) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) out += static_cast<wchar_t>(DecodeOne(text, i));
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            // With a 16-bit wchar_t, a high and a low unit are joined into one code point; a lone
            // surrogate stays on its own and EncodeOne turns it into U+FFFD.
            cp &= 0xFFFF;
            if (IsHighSurrogate(cp) && i + 1 < text.size() && IsLowSurrogate(static_cast<char32_t>(text[i + 1]) & 0xFFFF)) {
                cp = JoinSurrogates(cp, static_cast<char32_t>(text[++i]) & 0xFFFF);
            }
        }
        EncodeOne(cp, out);
    }
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char32_t cp = DecodeOne(text, i);
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // Code points above U+FFFF are split back into a pair, as 0x1F600 gives D83D DE00.
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if constexpr (sizeof(wchar_t) == 4) {
            // With a 16-bit wchar_t the units are copied unchanged, pairs included.
            if (IsHighSurrogate(cp) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) cp = JoinSurrogates(cp, text[++i]);
        }
        out += static_cast<wchar_t>(cp);
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (IsHighSurrogate(cp) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) cp = JoinSurrogates(cp, text[++i]);
        EncodeOne(cp, out);
    }
    return out;
}

std::wstring WidenBytes(std::string_view text) {
    std::wstring out;
    AppendWidened(out, text);
    return out;
}

void AppendWidened(std::wstring& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    // Each byte maps to the code point of equal value, so the UTF-8 bytes C3 A9 become two
    // characters rather than one.
    for (char c : text) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
}

std::string NarrowBytes(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    // Only the low 8 bits survive: 0x20AC becomes 0xAC.
    for (wchar_t c : text) out += static_cast<char>(static_cast<unsigned char>(c & 0xFF));
    return out;
}

}  // namespace hbt

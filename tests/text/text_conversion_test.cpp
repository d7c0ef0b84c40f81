/*
 * Checks conversions between wide strings, UTF-8 and UTF-16, byte-for-byte widening, and the
 * helper that takes the last part of an application path. Bad input turns into U+FFFD replacement
 * characters instead of being dropped or read past its end.
 */
#include <gtest/gtest.h>

#include "text/application_name.h"
#include "text/text_conversion.h"

namespace hbt {

TEST(Text, Utf8RoundTripsEveryPlane) {
    const std::wstring wide = L"plain \u00e9\u4e2d\U0001F600 end";
    // The four characters take two, three and four bytes: é is C3 A9, 中 is E4 B8 AD, the emoji is
    // F0 9F 98 80.
    EXPECT_EQ(WideToUtf8(wide), "plain \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 end");
    EXPECT_EQ(Utf8ToWide(WideToUtf8(wide)), wide);
}

TEST(Text, InvalidUtf8BecomesReplacementCharacters) {
    EXPECT_EQ(Utf8ToWide("a\xff" "b"), L"a\ufffd" L"b");
    EXPECT_EQ(Utf8ToWide("\xe4\xb8"), L"\ufffd\ufffd");  // truncated sequence, nothing read past the end
    // The two bytes of an overlong NUL give a single replacement, whereas the two bytes of the
    // truncated sequence above give two.
    EXPECT_EQ(Utf8ToWide("\xc0\x80"), L"\ufffd");         // overlong NUL
}

TEST(Text, ByteWiseWideningKeepsEveryByte) {
    std::string bytes = "A\x80\xff";
    // Each byte becomes a wchar_t of the same value without any decoding, so NarrowBytes restores
    // the input exactly, even bytes above 0x7F.
    EXPECT_EQ(WidenBytes(bytes), std::wstring({L'A', wchar_t(0x80), wchar_t(0xff)}));
    EXPECT_EQ(NarrowBytes(WidenBytes(bytes)), bytes);
}

TEST(Text, WideToUtf8EncodesEveryLengthAndReplacesInvalidCodePoints) {
    EXPECT_EQ(WideToUtf8(L"a\u00E9\u20AC\U0001F600"), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    // Only a 4-byte wchar_t can hold a lone surrogate or a value above 0x10FFFF; each is written
    // as the three-byte replacement EF BF BD.
    if constexpr (sizeof(wchar_t) == 4) {
        EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
        EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
    }
}

TEST(Text, Utf16CarriesEveryPlane) {
    const std::u16string utf16 = u"/opt/\u00e9\u4e2d\U0001F600";
    EXPECT_EQ(Utf8ToUtf16("/opt/\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"), utf16);
    EXPECT_EQ(Utf16ToWide(utf16), L"/opt/\u00e9\u4e2d\U0001F600");
    EXPECT_EQ(Utf16ToUtf8(utf16), "/opt/\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
    // A path that is not UTF-8 keeps the rest of its characters.
    EXPECT_EQ(Utf8ToUtf16("/a\xff" "b"), u"/a\ufffd" u"b");
    // A lone surrogate is passed on, not swallowed with its neighbour; UTF-8 cannot carry it.
    EXPECT_EQ(Utf16ToWide(std::u16string{u'a', char16_t(0xD800), u'b'}), (std::wstring{L'a', wchar_t(0xD800), L'b'}));
    // Both the lone high surrogate and the trailing lone low surrogate become replacements, and
    // the b between them is kept.
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00)}),
              "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(ApplicationName, LastPathPartOrEmptyName) {
    EXPECT_EQ(ApplicationFileName("/opt/x/tool"), "tool");
    EXPECT_EQ(ApplicationFileName("tool"), "tool");
    // An empty path yields a placeholder text, not an empty name.
    EXPECT_EQ(ApplicationFileName(""), "<empty name>");
    EXPECT_EQ(ApplicationFileName("/opt/\u00e9t\u00e9"), "\u00e9t\u00e9");
}

}  // namespace hbt

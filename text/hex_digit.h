#pragma once
// The value of one hexadecimal digit, for every reader of hexadecimal text
// (chunk sizes, IPv6 groups, settings numbers, captured hellos).

namespace hbt {

// 0 to 15, or -1 for a character that is no hexadecimal digit; for char and wchar_t alike.
template <typename Char>
constexpr int HexDigitValue(Char c) {
    if (c >= Char('0') && c <= Char('9')) return static_cast<int>(c - Char('0'));
    if (c >= Char('a') && c <= Char('f')) return static_cast<int>(c - Char('a')) + 10;
    if (c >= Char('A') && c <= Char('F')) return static_cast<int>(c - Char('A')) + 10;
    return -1;
}

}  // namespace hbt

// Code page 437, the character set of the PC text screen and of DOS file names, and its
// conversions to and from Unicode. Host file names are UTF-8; what the program sees of them
// (listings, names it hands back) is CP437.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::cp437 {

// The glyph of a byte as a Unicode code point. 0x00 shows as a blank, 0x01-0x1F and 0x7F as
// their PC glyphs.
char32_t ToUnicode(uint8_t ch);
// The byte 0x80..0xFF whose glyph is cp, or -1; ASCII and the control glyphs are not searched,
// since a typed or named character below 0x80 is itself.
int FromUnicode(char32_t cp);

// The CP437 form of a UTF-8 host name: ASCII stays as it is, a character CP437 has becomes its
// byte, and a character it lacks or a byte sequence that is not valid UTF-8 (one '?' for each
// longest invalid piece) becomes '?'.
std::string FromUtf8(std::string_view utf8);
// CP437 text as UTF-8: ASCII stays as it is, each byte from 0x80 up becomes its character.
std::string ToUtf8(std::string_view text);

// Whether every byte is ASCII, so that the CP437 and the UTF-8 forms are the same text.
bool IsAscii(std::string_view text);

}  // namespace platform::cp437

#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qh::text {

// Decodes the UTF-8 sequence at `s[i]` into `rune` and returns its length in
// bytes, or 0 when the bytes there are not valid UTF-8 (overlong forms and
// surrogates included).
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune);

// Whether `r` is a bidirectional embedding, override or isolate control
// (U+202A to U+202E, U+2066 to U+2069), which can make text read in another
// order than it is stored in.
bool IsBidiControl(char32_t r);

// Whether all of `s` is well-formed UTF-8, as DecodeRune reads it.
bool ValidUTF8(std::string_view s);

// The text in double quotes, the "%q" of the user's messages: backslash escapes
// for `"` and `\`, \a \b \f \n \r \t \v, \xNN for other control bytes and for
// bytes of invalid UTF-8, \uNNNN for non-printing characters and bidirectional
// controls; printable UTF-8 kept.
std::string Quote(std::string_view s);

// `s` for a URL: ASCII letters, digits, "-._~" and the bytes of `alsoKeep`
// kept, every other byte written "%XX" (uppercase hexadecimal).
std::string PercentEncode(std::string_view s, std::string_view alsoKeep = {});
// `s` as a form or query value: PercentEncode, with a space written "+".
std::string FormEncode(std::string_view s);
// `s` with every "%XX" (hexadecimal) as its byte, and "+" as a space when
// `plusIsSpace` (a form or query value); a "%" not followed by two
// hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view s, bool plusIsSpace);
// The value of the hexadecimal digit `c`; -1 for another character.
int HexDigit(char c);

// `s` without ASCII white space at either end.
std::string_view TrimSpace(std::string_view s);

// The pieces of `s` between `sep` bytes: one more than there are separators,
// empty ones included. They point into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Whether `a` and `b` are equal ignoring ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Whether `s` begins with `prefix`, ignoring ASCII letter case.
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace qh::text

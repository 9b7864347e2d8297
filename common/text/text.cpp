/*
 * Works on text without any locale: decodes and checks UTF-8, quotes strings for display, trims,
 * splits and compares them, and percent-encodes and decodes. ValidUTF8 and Quote both step through
 * a string by the length DecodeRune returns, where 0 marks an invalid sequence. The functions keep
 * no state; TrimSpace and Split return views into the caller's text, which must outlive them.
 */
#include "common/text/text.h"

#include <fmt/format.h>

namespace qh::text {
namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Valid characters that still do not print or that reorder what follows: C1
// controls, line and paragraph separators, the byte-order mark, bidirectional controls.
bool printable(char32_t r) {
  return !(r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 ||
           r == 0xFEFF || IsBidiControl(r));
}

}  // namespace

// Gives the number of bytes used, or 0 for an invalid or cut-off sequence, with rune then left
// unset. The caller must keep i below s.size(), since the first byte is read unchecked.
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = at(0);
  if (c < 0x80) {
    rune = c;
    return 1;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || i + len > s.size()) return 0;
  // Keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives
  // 0xE9.
  char32_t r = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if (!continuation(at(k))) return 0;
    r = (r << 6) | (at(k) & 0x3F);
  }
  // Indexed by length: a smaller value was written with more bytes than it needs, such as C0 80
  // for zero, and is refused.
  static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < smallest[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

bool IsBidiControl(char32_t r) {
  return (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

bool ValidUTF8(std::string_view s) {
  char32_t r;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(r))
          out.append(s.substr(i, n));
        else if (r < 0x80)
          out += fmt::format("\\x{:02x}", unsigned(r));
        else
          out += fmt::format("\\u{:04x}", unsigned(r));
    }
    i += n;
  }
  return out + "\"";
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t at = s.find(sep, start);
    // After the last separator at is npos, and substr cuts the huge count to what is left. "a,,b"
    // gives "a", "" and "b"; empty text gives one empty part.
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percentEncode(std::string_view s, std::string_view alsoKeep, bool plus) {
  std::string out;
  out.reserve(s.size());
  // Unsigned, so a byte above 0x7F formats as two hex digits, such as %C3. A literal plus becomes
  // %2B unless alsoKeep holds it, which keeps it distinct from an encoded space.
  for (unsigned char c : s) {
    if (unreserved(c) || alsoKeep.find(char(c)) != std::string_view::npos)
      out += char(c);
    else if (plus && c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

}  // namespace

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it stays as text. Decoded output is not scanned
    // again: "%2541" gives "%41", and "%2B" gives a plus even with plusIsSpace.
    if (s[i] == '%' && i + 2 < s.size() && HexDigit(s[i + 1]) >= 0 && HexDigit(s[i + 2]) >= 0) {
      out += char(HexDigit(s[i + 1]) * 16 + HexDigit(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view alsoKeep) {
  return percentEncode(s, alsoKeep, false);
}

std::string FormEncode(std::string_view s) { return percentEncode(s, {}, true); }

}  // namespace qh::text

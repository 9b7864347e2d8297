// UTF-8 decoding (`text::DecodeRune`) and the "%q" quoting of the user's
// messages (`text::Quote`).
//
// DecodeRune must agree at every byte with the well-formed sequences of the
// Unicode standard's Table 3-7. Quote must give valid UTF-8 in double quotes
// with no control character in it, from which an unquoter of its escapes gets
// the input back byte for byte.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "common/text/text.h"

namespace qh::fuzz {
namespace {

// Unicode Table 3-7: the first byte and the ranges of the bytes after it.
struct Row {
  unsigned char first_lo, first_hi;
  int length;
  unsigned char second_lo, second_hi;
};
constexpr Row kTable[] = {
    {0x00, 0x7F, 1, 0, 0},       {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF},
    {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF},
    {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

struct Rune {
  size_t length;
  char32_t value;
};

// The well-formed sequence at `s[i]` and its code point, or nothing.
std::optional<Rune> ReferenceDecode(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  for (const Row& row : kTable) {
    if (byte(0) < row.first_lo || byte(0) > row.first_hi) continue;
    if (i + row.length > s.size()) return std::nullopt;
    if (row.length > 1 && (byte(1) < row.second_lo || byte(1) > row.second_hi)) return std::nullopt;
    for (int k = 2; k < row.length; ++k)
      if (byte(k) < 0x80 || byte(k) > 0xBF) return std::nullopt;
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    char32_t r = byte(0) & kLeadBits[row.length];
    for (int k = 1; k < row.length; ++k) r = (r << 6) | (byte(k) & 0x3F);
    return Rune{size_t(row.length), r};
  }
  return std::nullopt;
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The text inside Quote's double quotes with its escapes undone; nothing when
// `q` is not of that form.
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return std::nullopt;
    if (q[i] != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    char e = q[i];
    constexpr std::string_view letters = "\"\\abfnrtv", bytes = "\"\\\a\b\f\n\r\t\v";
    if (size_t k = letters.find(e); k != std::string_view::npos) {
      out += bytes[k];
      continue;
    }
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 0;
    if (digits == 0 || i + digits >= q.size()) return std::nullopt;
    unsigned value = 0;
    for (size_t k = 1; k <= digits; ++k) {
      int d = HexDigit(q[i + k]);
      if (d < 0) return std::nullopt;
      value = value * 16 + unsigned(d);
    }
    i += digits;
    out += e == 'x' ? std::string(1, char(value)) : EncodeUTF8(value);
  }
  return out;
}

}  // namespace
}  // namespace qh::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qh;
  using namespace qh::fuzz;
  std::string_view input = Input(data, size);

  for (size_t i = 0; i < input.size(); ++i) {
    char32_t rune = 0xFFFFFFFF;
    size_t n = text::DecodeRune(input, i, rune);
    auto want = ReferenceDecode(input, i);
    QH_CHECK(n == (want ? want->length : 0) && (!want || rune == want->value),
             "DecodeRune of {} at {}: length {} rune {:x}, want length {} rune {:x}", Show(input),
             i, n, unsigned(rune), want ? want->length : 0, want ? unsigned(want->value) : 0);
  }

  std::string q = text::Quote(input);
  for (size_t i = 0; i < q.size();) {
    auto r = ReferenceDecode(q, i);
    QH_CHECK(r, "Quote of {} gives {}: not UTF-8 at byte {}", Show(input), Show(q), i);
    QH_CHECK(!IsControl(r->value), "Quote of {} gives {}: a control character at byte {}",
             Show(input), Show(q), i);
    i += r->length;
  }
  auto back = Unquote(q);
  QH_CHECK(back && *back == input, "Quote of {} gives {}, which reads back as {}", Show(input),
           Show(q), back ? Show(*back) : "nothing");
  return 0;
}

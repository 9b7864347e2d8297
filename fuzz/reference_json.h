/*
 * Reads a JSON text into a Json tree, assigns that tree to a record, and checks that the codec
 * reaches the same verdict and the same values from the same text. Control runs from
 * Parser::document to Compare, which takes the parsed tree as an argument, so one parse can serve
 * several record types. Assign and Print both walk a record through its Visit overload and recurse
 * into nested records and lists. A field that Visit leaves out is therefore neither filled by the
 * reference nor compared.
 */
#pragma once

// A small JSON reader kept apart from the codec, for the harnesses to compare
// the codec's decoding with: its own strict RFC 8259 parser, and the reading
// rules applied from field tables that each harness writes out again as
// `Visit(v, record)` overloads in this namespace.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "common/codec/codec.h"

namespace qh::fuzz {

// ---- A JSON text as RFC 8259 reads it ----

struct Json {
  enum Kind : std::uint8_t { Null, Boolean, Integer, OtherNumber, String, Array, Object };
  Kind kind = Null;
  bool boolean = false;
  std::int64_t integer = 0;  // an integer without fraction or exponent that fits 64 bits
  std::string text;
  // For an object, items[i] is the value of keys[i], so the two lists must grow together; for an
  // array, keys stays empty.
  std::vector<Json> items;        // an array's elements, or an object's member values
  std::vector<std::string> keys;  // an object's keys, in text order, repeats kept
};

// A recursive-descent parser in which each method starts at i_ and leaves it just past what it
// accepted. A failed method may leave i_ and its output half advanced, which is harmless because
// document() then discards everything. Since i_ is not reset, one Parser serves for one call of
// document().
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // The value the whole text holds, or nothing when it is not one JSON text.
  std::optional<Json> document() {
    // A leading byte-order mark may be ignored (RFC 8259, section 8.1).
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    Json v;
    if (!value(v)) return std::nullopt;
    // Space after the value is allowed but nothing else is, so "1 " is accepted and "1 2" refused.
    space();
    if (i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  bool more() const { return i_ < s_.size(); }
  // Callers check more() first. The cast makes bytes from 0x80 up compare as 128 to 255, where a
  // signed char would make them negative and pass for control characters.
  unsigned char peek() const { return static_cast<unsigned char>(s_[i_]); }

  void space() {
    while (more() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++i_;
  }

  bool literal(std::string_view word) {
    // substr shortens itself near the end of the text, so a cut-off word such as "tru" simply
    // compares unequal.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool value(Json& v) {
    space();
    if (!more()) return false;
    switch (peek()) {
      case '{':
        return object(v);
      case '[':
        return array(v);
      case '"':
        v.kind = Json::String;
        return string(v.text);
      case 't':
        v.kind = Json::Boolean;
        v.boolean = true;
        return literal("true");
      case 'f':
        v.kind = Json::Boolean;
        return literal("false");
      case 'n':
        // The kind is left alone because a fresh Json is already Null.
        return literal("null");
      default:
        // Any other first byte lands here, and number() refuses it unless it starts a number.
        return number(v);
    }
  }

  bool object(Json& v) {
    v.kind = Json::Object;
    ++i_;
    space();
    // The empty object is settled before the loop, because after a comma the loop insists on
    // another key; that is what refuses {"a":1,}.
    if (more() && peek() == '}') return ++i_, true;
    for (;;) {
      space();
      std::string key;
      if (!more() || peek() != '"' || !string(key)) return false;
      space();
      if (!more() || peek() != ':') return false;
      ++i_;
      // The reference into items stays valid while the member is parsed, since the recursion grows
      // only the new element's own lists. The key is added once its value has succeeded, which
      // keeps keys and items in step.
      if (!value(v.items.emplace_back())) return false;
      v.keys.push_back(std::move(key));
      space();
      if (!more()) return false;
      if (peek() == '}') return ++i_, true;
      if (peek() != ',') return false;
      ++i_;
    }
  }

  bool array(Json& v) {
    v.kind = Json::Array;
    ++i_;
    space();
    if (more() && peek() == ']') return ++i_, true;
    for (;;) {
      // A value is required after each comma, so in [1,] the closing bracket goes to number() and
      // is refused.
      if (!value(v.items.emplace_back())) return false;
      space();
      if (!more()) return false;
      if (peek() == ']') return ++i_, true;
      if (peek() != ',') return false;
      ++i_;
    }
  }

  bool digits() {
    size_t start = i_;
    while (more() && peek() >= '0' && peek() <= '9') ++i_;
    return i_ > start;
  }

  bool number(Json& v) {
    size_t start = i_;
    bool negative = more() && peek() == '-';
    if (negative) ++i_;
    if (!more()) return false;
    // A leading zero ends the whole part. For "01" this reads 0 and leaves the 1, which the caller
    // then refuses as stray text.
    if (peek() == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    std::string_view whole = s_.substr(start, i_ - start);
    bool integral = true;
    if (more() && peek() == '.') {
      ++i_;
      if (!digits()) return false;
      integral = false;
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      ++i_;
      if (more() && (peek() == '+' || peek() == '-')) ++i_;
      if (!digits()) return false;
      integral = false;
    }
    // This kind stands for numbers with a fraction or exponent, even 1e2, and for integers that
    // overflow below; only a completed loop changes it to Integer.
    v.kind = Json::OtherNumber;
    if (!integral) return true;
    // Accumulate towards the sign so that -2^63 fits.
    std::int64_t n = 0;
    for (char c : whole.substr(negative ? 1 : 0)) {
      int d = c - '0';
      // Tests before multiplying, so n never overflows. With n at 922337203685477580, a last digit
      // of 7 gives a limit of the same value and passes, while 8 gives a limit one lower and
      // stops. On the negative side 8 still passes, which yields -2^63.
      if (negative ? n < (std::numeric_limits<std::int64_t>::min() + d) / 10
                   : n > (std::numeric_limits<std::int64_t>::max() - d) / 10)
        return true;
      n = n * 10 + (negative ? -d : d);
    }
    v.kind = Json::Integer;
    v.integer = n;
    return true;
  }

  bool hex4(char32_t& r) {
    // i_ never exceeds the size, so this subtraction cannot wrap around.
    if (s_.size() - i_ < 4) return false;
    r = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return false;
      r = r * 16 + char32_t(d);
    }
    return true;
  }

  // The length of the well-formed UTF-8 sequence at i_ (Unicode Table 3-7), or 0.
  size_t utf8() const {
    // Past the end this gives -1, which lies in none of the ranges, so a truncated sequence comes
    // out as 0 without a separate length check.
    auto at = [&](size_t k) -> int {
      return i_ + k < s_.size() ? static_cast<unsigned char>(s_[i_ + k]) : -1;
    };
    auto in = [](int b, int lo, int hi) { return b >= lo && b <= hi; };
    int b0 = at(0);
    if (in(b0, 0xC2, 0xDF)) return in(at(1), 0x80, 0xBF) ? 2 : 0;
    // Four lead bytes narrow the second byte: E0 and F0 to exclude overlong forms, ED to exclude
    // surrogates, and F4 to stop at U+10FFFF.
    int lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (in(b0, 0xE0, 0xEF)) return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) ? 3 : 0;
    if (in(b0, 0xF0, 0xF4))
      return in(at(1), lo, hi) && in(at(2), 0x80, 0xBF) && in(at(3), 0x80, 0xBF) ? 4 : 0;
    return 0;
  }

  // Expects i_ on the opening quote and appends the decoded text to `out`, moving past the closing
  // quote.
  bool string(std::string& out) {
    ++i_;
    for (;;) {
      if (!more()) return false;
      unsigned char c = peek();
      if (c == '"') return ++i_, true;
      // Control characters below 0x20 must be escaped in JSON; DEL (0x7F) may stand as it is.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = utf8();
        if (n == 0) return false;
        out.append(s_.substr(i_, n));
        i_ += n;
        continue;
      }
      ++i_;
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (!more()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = 0;
          if (!hex4(r)) return false;
          if (r >= 0xDC00 && r <= 0xDFFF) return false;  // a low surrogate alone
          if (r >= 0xD800 && r <= 0xDBFF) {
            char32_t low = 0;
            if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
          }
          out += EncodeUTF8(r);
          break;
        }
        default:
          return false;
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

// Holds for types with a Visit overload, and so steers nested records to the record versions of
// Assign and Print rather than to the scalar or list ones.
template <class R>
concept Record = requires(R& r) { Visit([](std::string_view, auto&) {}, r); };

// ---- The reference's reading rules: false where the whole decode fails ----

inline bool Assign(const Json& j, std::string& f) {
  // Null is accepted and leaves the field as it was, here and in the other overloads. With a
  // repeated key, a later null therefore does not undo an earlier value.
  if (j.kind == Json::Null) return true;
  if (j.kind != Json::String) return false;
  f = j.text;
  return true;
}

inline bool Assign(const Json& j, std::optional<std::string>& f) {
  // Null does not reset the optional; it stays unset only if nothing set it before.
  if (j.kind == Json::Null) return true;
  if (j.kind != Json::String) return false;
  f = j.text;
  return true;
}

inline bool Assign(const Json& j, std::int64_t& f) {
  if (j.kind == Json::Null) return true;
  // OtherNumber is refused too, so 1.0 and 1e2 fail although their values are whole.
  if (j.kind != Json::Integer) return false;
  f = j.integer;
  return true;
}

inline bool Assign(const Json& j, std::optional<std::int64_t>& f) {
  if (j.kind == Json::Null) return true;
  if (j.kind != Json::Integer) return false;
  f = j.integer;
  return true;
}

inline bool Assign(const Json& j, bool& f) {
  if (j.kind == Json::Null) return true;
  if (j.kind != Json::Boolean) return false;
  f = j.boolean;
  return true;
}

template <Record R>
bool Assign(const Json& j, R& r);

template <class T>
bool Assign(const Json& j, std::vector<T>& f) {
  if (j.kind == Json::Null) return true;
  if (j.kind != Json::Array) return false;
  // Clearing makes a repeated key replace the earlier list instead of extending it. A null element
  // still adds a default one, so [null] gives a list of one.
  f.clear();
  for (const Json& item : j.items)
    if (!Assign(item, f.emplace_back())) return false;
  return true;
}

inline bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    // Only A to Z are folded, independent of locale; bytes of non-ASCII letters must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Members in text order, each to the field named exactly so, else to the first
// named so ignoring letter case; members without a field are left alone.
template <Record R>
bool Assign(const Json& j, R& r) {
  if (j.kind == Json::Null) return true;
  if (j.kind != Json::Object) return false;
  // Each entry captures a reference to a field of `r`, so the table is valid only while `r` is,
  // which this call guarantees.
  std::vector<std::pair<std::string_view, std::function<bool(const Json&)>>> fields;
  Visit(
      [&](std::string_view key, auto& field) {
        fields.emplace_back(key, [&field](const Json& v) { return Assign(v, field); });
      },
      r);
  for (size_t m = 0; m < j.keys.size(); ++m) {
    const std::string& key = j.keys[m];
    const Json& value = j.items[m];
    // The exact pass covers the whole table before case is ignored, so an exact name late in the
    // table beats a looser match earlier on.
    const std::function<bool(const Json&)>* to = nullptr;
    for (const auto& [name, apply] : fields)
      if (name == key) to = &apply;
    for (size_t k = 0; !to && k < fields.size(); ++k)
      if (SameIgnoringAsciiCase(fields[k].first, key)) to = &fields[k].second;
    // A repeated key is applied again, so the last scalar wins, while a nested record keeps the
    // fields that the later object does not mention.
    if (to && !(*to)(value)) return false;
  }
  return true;
}

// ---- Records written out for comparison ----

inline void Print(std::string& out, const std::string& s) { out += Show(s); }
inline void Print(std::string& out, const std::optional<std::string>& s) {
  out += s ? Show(*s) : "unset";
}
inline void Print(std::string& out, std::int64_t n) { out += fmt::format("{}", n); }
// An optional holding 0 prints as "0" and an empty one as "unset", so Compare can tell them apart.
inline void Print(std::string& out, const std::optional<std::int64_t>& n) {
  out += n ? fmt::format("{}", *n) : "unset";
}
inline void Print(std::string& out, bool b) { out += b ? "true" : "false"; }
template <Record R>
void Print(std::string& out, R& r);
template <class T>
void Print(std::string& out, std::vector<T>& list) {
  out += "[";
  for (auto& item : list) {
    Print(out, item);
    out += ",";
  }
  out += "]";
}
template <Record R>
void Print(std::string& out, R& r) {
  out += "{";
  Visit(
      [&](std::string_view key, auto& field) {
        out += fmt::format("{}=", key);
        Print(out, field);
        out += " ";
      },
      r);
  out += "}";
}

// Decodes `text` (whose reference reading is `doc`) into R with the codec and
// with the reference, which must agree; the record when both accept it.
template <Record R>
std::optional<R> Compare(std::string_view text, const std::optional<Json>& doc, const char* name) {
  // Both records start from the same defaults, so fields the text does not mention compare equal.
  R decoded{}, expected{};
  auto got = codec::DecodeText(text, decoded);
  // A text that is not JSON and one that does not suit R both count as refused.
  bool want = doc && Assign(*doc, expected);
  QH_CHECK(bool(got) == want, "{}: the codec {} what the reference {}\ninput: {}\ncodec: {}", name,
           got ? "accepted" : "refused", want ? "accepts" : "refuses", Show(text),
           got ? std::string("ok") : got.error().message);
  if (!got) {
    QH_CHECK(!got.error().message.empty(), "{}: an empty error for {}", name, Show(text));
    return std::nullopt;
  }
  // Comparing printed forms spares the records an equality operator and gives the failure message
  // both sides.
  std::string a, b;
  Print(a, decoded);
  Print(b, expected);
  QH_CHECK(a == b, "{}: values differ\ninput: {}\ncodec:     {}\nreference: {}", name, Show(text),
           a, b);
  return decoded;
}

}  // namespace qh::fuzz

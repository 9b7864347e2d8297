#include "common/codec/codec.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "common/text/text.h"

namespace qh::codec {
namespace detail {
namespace {

std::string_view typeName(Kind k) {
  switch (k) {
    case Kind::Fraction:
      return "a fraction";
    case Kind::Integer:
    case Kind::Unsigned:
      return "a number";
    case Kind::String:
      return "a string";
    case Kind::Boolean:
      return "a boolean";
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
    case Kind::Null:
      break;
  }
  return "null";
}

constexpr std::size_t maxReaderMessage = 300;

// nlohmann's messages start with "[json.exception.…] "; the rest is the useful
// part. They quote the token read so far, which for a string cut off by the end
// of the text is all of it: keep the message to one short line.
std::string readerMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  if (m.size() <= maxReaderMessage) return std::string(m);
  return fmt::format("{}... (message cut at {} bytes)", m.substr(0, maxReaderMessage),
                     maxReaderMessage);
}

Result<std::int64_t> toInt(const Token& t) {
  if (t.kind == Kind::Unsigned) {
    if (t.unsignedInteger > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return Unexpected(Errorf("the number {} does not fit in 64 bits", t.unsignedInteger));
    return std::int64_t(t.unsignedInteger);
  }
  if (t.kind == Kind::Integer) return t.integer;
  return Unexpected(Mismatch("an integer", t.kind));
}

// An object or array where a scalar field expects `want`.
Result<std::unique_ptr<Sink>> openScalar(std::string_view want, Kind k) {
  return Unexpected(Mismatch(want, k));
}

// A plain or an optional 64-bit integer field.
template <class Int>
Slot integerSlot(Int& field) {
  return {&field,
          [](void* p, const Token& t) -> Status {
            auto n = toInt(t);
            if (!n) return Unexpected(n.error());
            *static_cast<Int*>(p) = *n;
            return {};
          },
          [](void*, Kind k) { return openScalar("an integer", k); },
          [](const void* p) -> std::optional<Value> {
            const Int& n = *static_cast<const Int*>(p);
            if constexpr (std::is_same_v<Int, std::int64_t>)
              return Value(n);
            else
              return n ? std::optional<Value>(Value(*n)) : std::nullopt;
          }};
}

// The members of one object, read into the fields of its table.
class Record final : public Sink {
 public:
  explicit Record(Fields fields) : fields_(std::move(fields)) {}

  void key(std::string& k) override {
    key_ = std::move(k);
    field_ = fields_.find(key_);
  }
  Status scalar(const Token& t) override {
    if (!field_ || t.kind == Kind::Null) return {};
    return field_->scalar(field_->field, t);
  }
  Result<std::unique_ptr<Sink>> open(Kind k) override;
  Err wrap(Err e) const override { return Errorf("member \"{}\": {}", key_, e.message); }

 private:
  Fields fields_;
  std::string key_;              // the member being read, as the text spells it
  const Slot* field_ = nullptr;  // its field; null for an unknown member
};

// The inside of a value nobody reads; nested objects and arrays only count depth.
class Skip final : public Sink {
 public:
  Status scalar(const Token&) override { return {}; }
  Result<std::unique_ptr<Sink>> open(Kind) override {
    ++depth_;
    return nullptr;
  }
  bool close() override { return depth_-- == 0; }

 private:
  std::size_t depth_ = 0;
};

Result<std::unique_ptr<Sink>> Record::open(Kind k) {
  if (!field_) return std::make_unique<Skip>();
  return field_->open(field_->field, k);
}

// nlohmann's SAX events, handed to the sink on top of the stack (the root slot
// while the stack is empty). After the first decode error the rest of the text
// is only checked, so a syntax error anywhere is still the one reported.
class Reader {
 public:
  using J = nlohmann::json;

  explicit Reader(Slot root) : root_(root) {}

  bool null() { return scalar({}); }
  bool boolean(bool b) { return scalar({.kind = Kind::Boolean, .boolean = b}); }
  bool number_integer(J::number_integer_t n) {
    return scalar({.kind = Kind::Integer, .integer = n});
  }
  bool number_unsigned(J::number_unsigned_t n) {
    return scalar({.kind = Kind::Unsigned, .unsignedInteger = n});
  }
  bool number_float(J::number_float_t, const J::string_t&) {
    return scalar({.kind = Kind::Fraction});
  }
  bool string(J::string_t& s) { return scalar({.kind = Kind::String, .text = &s}); }
  bool binary(J::binary_t&) { return true; }  // JSON text has none
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(J::string_t& k) {
    if (!failed_) stack_.back()->key(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    syntax_ = readerMessage(e);
    return false;
  }

  Status result() const {
    if (syntax_) return Unexpected(Error(*syntax_));
    if (failed_) return Unexpected(*failed_);
    return {};
  }

 private:
  bool scalar(const Token& t) {
    if (failed_) return true;
    Status s;
    if (!stack_.empty())
      s = stack_.back()->scalar(t);
    else if (t.kind != Kind::Null)
      s = root_.scalar(root_.field, t);
    if (!s) fail(s.error());
    return true;
  }
  bool open(Kind k) {
    if (failed_) return true;
    auto inside = stack_.empty() ? root_.open(root_.field, k) : stack_.back()->open(k);
    if (!inside)
      fail(inside.error());
    else if (*inside)
      stack_.push_back(std::move(*inside));
    return true;
  }
  bool close() {
    if (!failed_ && stack_.back()->close()) stack_.pop_back();
    return true;
  }
  void fail(Err e) {
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) e = (*it)->wrap(std::move(e));
    failed_ = std::move(e);
    stack_.clear();
  }

  Slot root_;
  std::vector<std::unique_ptr<Sink>> stack_;
  std::optional<Err> failed_;
  std::optional<std::string> syntax_;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `t` is a JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool isNumber(std::string_view t) {
  size_t i = t.starts_with('-') ? 1 : 0;
  auto digits = [&] {
    size_t start = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    return i - start;
  };
  size_t whole = digits();
  if (whole == 0 || (whole > 1 && t[i - whole] == '0')) return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == t.size();
}

// The reader refuses a number beyond the range of a double wherever it stands,
// even in a member no field reads. To a field such a number is a fraction like
// any other, so it is given to the reader as "0.0", padded with spaces to its
// own length so that byte positions in messages stay right (a message quoting
// the text there shows the stand-in). Nothing when the text holds no such number.
std::optional<std::string> withoutHugeNumbers(std::string_view text) {
  std::optional<std::string> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (text[i] != '-' && !isDigit(text[i])) {
      ++i;
      continue;
    }
    size_t end = text.find_first_not_of("+-.eE0123456789", i);
    std::string_view token = text.substr(i, end - i);
    i += token.size();
    // A double overflows only from an exponent or from more than 308 digits.
    if (token.find_first_of("eE") == std::string_view::npos && token.size() <= 308) continue;
    if (!isNumber(token) || !std::isinf(std::strtod(std::string(token).c_str(), nullptr))) continue;
    if (!out) out.emplace(text);
    out->replace(i - token.size(), token.size(), "0.0" + std::string(token.size() - 3, ' '));
  }
  return out;
}

}  // namespace

Err Mismatch(std::string_view want, Kind got) {
  return Errorf("expected {}, found {}", want, typeName(got));
}

namespace {

// A plain or an optional string field.
template <class Str>
Slot stringSlot(Str& field) {
  return {&field,
          [](void* p, const Token& t) -> Status {
            if (t.kind != Kind::String) return Unexpected(Mismatch("a string", t.kind));
            *static_cast<Str*>(p) = std::move(*t.text);
            return {};
          },
          [](void*, Kind k) { return openScalar("a string", k); },
          [](const void* p) -> std::optional<Value> {
            const Str& s = *static_cast<const Str*>(p);
            if constexpr (std::is_same_v<Str, std::string>)
              return Value(s);
            else
              return s ? std::optional<Value>(Value(*s)) : std::nullopt;
          }};
}

}  // namespace

Slot SlotFor(std::string& field) { return stringSlot(field); }
Slot SlotFor(std::optional<std::string>& field) { return stringSlot(field); }
Slot SlotFor(std::int64_t& field) { return integerSlot(field); }
Slot SlotFor(std::optional<std::int64_t>& field) { return integerSlot(field); }

Slot SlotFor(bool& field) {
  return {
      &field,
      [](void* p, const Token& t) -> Status {
        if (t.kind != Kind::Boolean) return Unexpected(Mismatch("a boolean", t.kind));
        *static_cast<bool*>(p) = t.boolean;
        return {};
      },
      [](void*, Kind k) { return openScalar("a boolean", k); },
      [](const void* p) -> std::optional<Value> { return Value(*static_cast<const bool*>(p)); }};
}

std::unique_ptr<Sink> RecordSink(Fields fields) {
  return std::make_unique<Record>(std::move(fields));
}

Status Read(std::string_view text, Slot root) {
  // A NUL can stand nowhere in a JSON text, but the reader would take it as the end.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return Unexpected(Errorf("invalid character NUL at byte {}", nul + 1));
  auto tamed = withoutHugeNumbers(text);
  if (tamed) text = *tamed;
  Reader reader(root);
  try {
    nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
  } catch (const std::exception& e) {
    return Unexpected(Error(readerMessage(e)));
  }
  return reader.result();
}

}  // namespace detail

const detail::Slot* Fields::find(std::string_view key) const {
  const detail::Slot* found = nullptr;
  for (const auto& [name, slot] : fields_)
    if (name == key) found = &slot;
  for (size_t i = 0; !found && i < fields_.size(); ++i)
    if (text::EqualFold(fields_[i].first, key)) found = &fields_[i].second;
  return found;
}

Value Fields::encode() const {
  Value out = Value::object();
  out.get_ref<Value::object_t&>().reserve(fields_.size());
  for (const auto& [name, slot] : fields_)
    if (auto v = slot.encode(slot.field)) out[name] = std::move(*v);
  return out;
}

namespace {

// Most texts hold none of the three: they are handed back without a copy.
std::string escapeMarkup(std::string s) {
  constexpr std::string_view markup = "<>&";
  std::size_t at = s.find_first_of(markup);
  if (at == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  std::size_t from = 0;
  for (; at != std::string::npos; at = s.find_first_of(markup, from)) {
    out.append(s, from, at - from);
    out += s[at] == '<' ? "\\u003c" : s[at] == '>' ? "\\u003e" : "\\u0026";
    from = at + 1;
  }
  out.append(s, from);
  return out;
}

template <class J>
std::string write(const J& v, int indent) {
  return escapeMarkup(v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

std::string Compact(const Value& v) { return write(v, -1); }
std::string Compact(const Sorted& v) { return write(v, -1); }
std::string Indented(const Value& v) { return write(v, 2) + "\n"; }

}  // namespace qh::codec

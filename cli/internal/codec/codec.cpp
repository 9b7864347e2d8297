/*
 * Parses JSON text into a Value, copies its members into the fields of a record, and writes values
 * back as text. Parse turns the reader's exceptions into errors, so bad input comes back as a
 * Result or Status. A Fields table holds one setter per registered member; decode walks the
 * object, finds the setter for each key and runs it. The setters hold references to the record's
 * fields, so the record must outlive the table.
 */
#include "cli/internal/codec/codec.h"

#include <limits>

namespace qh::codec {
namespace {

// The fraction test comes first because is_number also holds for floats: 1.5 gives "a fraction", 7
// gives "a number".
std::string typeName(const Value& v) {
  if (v.is_number_float()) return "a fraction";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

Err mismatch(std::string_view want, const Value& got) {
  return Errorf("expected {}, found {}", want, typeName(got));
}

// Folds only A to Z; other bytes must match exactly, so a non-ASCII letter never matches its other
// case.
bool sameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// nlohmann's messages start with "[json.exception.…] "; the rest is the useful part.
std::string readerMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (m.starts_with("[json.exception.")) {
    if (auto end = m.find("] "); end != std::string_view::npos) m.remove_prefix(end + 2);
  }
  return std::string(m);
}

// The reader stores non-negative integers as unsigned, and is_number_integer holds for those too,
// so the range check must come first: 9223372036854775807 passes, 9223372036854775808 is refused.
// A value such as 1.0 is a float and fails as a fraction.
Result<std::int64_t> toInt(const Value& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
      return Unexpected(Errorf("the number {} does not fit in 64 bits", u));
    return std::int64_t(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return Unexpected(mismatch("an integer", v));
}

// Works on finished JSON, where these three characters can occur only inside strings, so the
// escapes read back as the same characters.
std::string escapeMarkup(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <class J>
std::string write(const J& v, int indent) {
  return escapeMarkup(v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  // A NUL can stand nowhere in a JSON text, but the reader would take it as the end.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return Unexpected(Errorf("invalid character NUL at byte {}", nul + 1));
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Unexpected(Error(readerMessage(e)));
  }
}

Fields& Fields::addSetter(std::string_view key, Setter set) {
  fields_.emplace_back(std::string(key), std::move(set));
  return *this;
}

Fields& Fields::add(std::string_view key, std::string& field) {
  return addSetter(key, [&field](const Value& v) -> Status {
    if (!v.is_string()) return Unexpected(mismatch("a string", v));
    field = v.get<std::string>();
    return {};
  });
}

Fields& Fields::add(std::string_view key, std::int64_t& field) {
  return addSetter(key, [&field](const Value& v) -> Status {
    auto n = toInt(v);
    if (!n) return Unexpected(n.error());
    field = *n;
    return {};
  });
}

Fields& Fields::add(std::string_view key, std::optional<std::int64_t>& field) {
  return addSetter(key, [&field](const Value& v) -> Status {
    auto n = toInt(v);
    if (!n) return Unexpected(n.error());
    field = *n;
    return {};
  });
}

Fields& Fields::add(std::string_view key, bool& field) {
  return addSetter(key, [&field](const Value& v) -> Status {
    if (!v.is_boolean()) return Unexpected(mismatch("a boolean", v));
    field = v.get<bool>();
    return {};
  });
}

Fields& Fields::add(std::string_view key, std::vector<std::string>& field) {
  return addSetter(key, [&field](const Value& v) -> Status {
    field.clear();  // a later member for the same field replaces the list
    return decodeList(v, [&field](const Value& item) -> Status {
      // A null item becomes an empty string, which keeps positions: ["a",null] gives "a" and "".
      if (!item.is_null() && !item.is_string()) return Unexpected(mismatch("a string", item));
      field.push_back(item.is_null() ? std::string() : item.get<std::string>());
      return {};
    });
  });
}

Status Fields::decodeList(const Value& v, const std::function<Status(const Value&)>& each) {
  if (!v.is_array()) return Unexpected(mismatch("an array", v));
  for (const auto& item : v)
    if (auto s = each(item); !s) return s;
  return {};
}

// Members are applied in document order and the first failure stops the walk, with earlier fields
// already set. Keys that differ only in case can reach one field, and the later wins:
// {"token":"a","TOKEN":"b"} leaves "b".
Status Fields::decode(const Value& v) const {
  if (v.is_null()) return {};
  if (!v.is_object()) return Unexpected(mismatch("an object", v));
  for (const auto& [key, member] : v.items()) {
    const Setter* set = nullptr;
    for (const auto& [name, setter] : fields_)
      if (name == key) set = &setter;
    for (size_t i = 0; !set && i < fields_.size(); ++i)
      if (sameFolded(fields_[i].first, key)) set = &fields_[i].second;
    // Skipping null before the setter runs keeps it from failing as a type mismatch.
    if (!set || member.is_null()) continue;
    if (auto s = (*set)(member); !s)
      return Unexpected(Errorf("member \"{}\": {}", key, s.error().message));
  }
  return {};
}

// An indent of -1 makes nlohmann write everything on one line.
std::string Compact(const Value& v) { return write(v, -1); }
std::string Compact(const Sorted& v) { return write(v, -1); }
std::string Indented(const Value& v) { return write(v, 2) + "\n"; }

}  // namespace qh::codec

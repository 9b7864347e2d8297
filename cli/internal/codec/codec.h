#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/internal/errs/errs.h"

// The project's JSON rules on top of nlohmann/json.
//
// Reading: members are matched to fields by key, exactly first and otherwise
// ignoring ASCII letter case; unknown members are ignored; absent or null
// members leave fields as they were; a wrong JSON type, a fraction, an integer
// outside 64 bits or anything after the value fails the whole decode.
//
// Writing: compact for request bodies (keys in ascending byte order when built
// from a `Sorted` object), two-space indented for files; "<", ">" and "&" are
// escaped as \u003c, \u003e, \u0026 and invalid UTF-8 becomes U+FFFD.
namespace qh::codec {

// A parsed value; objects keep the order of their members.
using Value = nlohmann::ordered_json;
// An object whose members are written in ascending byte order of their keys.
using Sorted = nlohmann::json;

// Parses one JSON value; white space may surround it, nothing else may follow.
Result<Value> Parse(std::string_view text);

// The record's field table: each `add` names a member and the field it fills.
class Fields {
 public:
  Fields& add(std::string_view key, std::string& field);
  Fields& add(std::string_view key, std::int64_t& field);
  Fields& add(std::string_view key, std::optional<std::int64_t>& field);
  Fields& add(std::string_view key, bool& field);
  Fields& add(std::string_view key, std::vector<std::string>& field);

  // A nested record or a list of records, read with the record's own `Decode`.
  template <class T>
  Fields& add(std::string_view key, T& record) {
    return addSetter(key, [&record](const Value& v) { return Decode(v, record); });
  }
  template <class T>
  Fields& add(std::string_view key, std::vector<T>& list) {
    return addSetter(key, [&list](const Value& v) -> Status {
      list.clear();  // a later member for the same field replaces the list
      return decodeList(v, [&list](const Value& item) -> Status {
        T record{};
        if (auto s = Decode(item, record); !s) return s;
        list.push_back(std::move(record));
        return {};
      });
    });
  }

  // Fills the fields from `v`, which must be an object or null.
  Status decode(const Value& v) const;

 private:
  using Setter = std::function<Status(const Value&)>;
  Fields& addSetter(std::string_view key, Setter set);
  static Status decodeList(const Value& v, const std::function<Status(const Value&)>& each);

  std::vector<std::pair<std::string, Setter>> fields_;
};

// Parses `text` and decodes it into `record` with the record's `Decode`.
template <class T>
Status DecodeText(std::string_view text, T& record) {
  auto v = Parse(text);
  if (!v) return Unexpected(v.error());
  return Decode(*v, record);
}

// Writes without spaces or line breaks.
std::string Compact(const Value& v);
std::string Compact(const Sorted& v);
// Writes with two-space indentation and a line feed after the last brace.
std::string Indented(const Value& v);

}  // namespace qh::codec

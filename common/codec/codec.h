#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errs/errs.h"

// The project's JSON rules on top of nlohmann/json.
//
// Reading: members are matched to fields by key, exactly first and otherwise
// ignoring ASCII letter case, and applied in the order they come, so a later
// matching member wins; unknown members are ignored, numbers of any size
// included; absent or null members leave fields as they were; a wrong JSON
// type, a fraction, an integer outside 64 bits or anything after the value
// fails the whole decode. Text is decoded as it is read, straight into the
// records: no document tree is built.
//
// Writing: compact for request bodies (keys in ascending byte order when built
// from a `Sorted` object), two-space indented for files; "<", ">" and "&" are
// escaped as \u003c, \u003e, \u0026 and invalid UTF-8 becomes U+FFFD.
namespace qh::codec {

// A value to write; objects keep the order of their members.
using Value = nlohmann::ordered_json;
// An object whose members are written in ascending byte order of their keys.
using Sorted = nlohmann::json;

class Fields;

// The reading machinery behind `Fields` and `DecodeText`.
namespace detail {

// What the reader found where a value starts.
enum class Kind { Null, Boolean, Integer, Unsigned, Fraction, String, Object, Array };

// One scalar as read; `text` may be moved from.
struct Token {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsignedInteger = 0;
  std::string* text = nullptr;
};

// "expected <want>, found <what the reader found>".
Err Mismatch(std::string_view want, Kind got);

// Takes the events inside one object or array while it is on top of the reader's stack.
class Sink {
 public:
  virtual ~Sink() = default;
  // A scalar inside this object or array, null included.
  virtual Status scalar(const Token& t) = 0;
  // An object or array starting inside this one: the sink for its inside, or
  // null when this sink takes that inside itself.
  virtual Result<std::unique_ptr<Sink>> open(Kind k) = 0;
  // The next member's key; only objects see keys.
  virtual void key(std::string& /*k*/) {}
  // An object or array ends: true when it is this sink's own, which is then dropped.
  virtual bool close() { return true; }
  // Puts this level's place in front of an error raised inside it.
  virtual Err wrap(Err e) const { return e; }
};

// What one field does with a value that is not null: a scalar sets it, an
// object or array opens the sink that fills it. Writing, `encode` gives the
// field's value, or nothing for an unset optional integer.
struct Slot {
  void* field = nullptr;
  Status (*scalar)(void* field, const Token& t) = nullptr;
  Result<std::unique_ptr<Sink>> (*open)(void* field, Kind k) = nullptr;
  std::optional<Value> (*encode)(const void* field) = nullptr;
};

Slot SlotFor(std::string& field);
Slot SlotFor(std::optional<std::string>& field);
Slot SlotFor(std::int64_t& field);
Slot SlotFor(std::optional<std::int64_t>& field);
Slot SlotFor(bool& field);
template <class T>
Slot SlotFor(std::vector<T>& list);
template <class T>
  requires requires(Fields& f, T& r) { Describe(f, r); }
Slot SlotFor(T& record);

// The sink for the members of an object read into the record `fields` describes.
std::unique_ptr<Sink> RecordSink(Fields fields);

// Reads `text` into `root`, the slot of the caller's record.
Status Read(std::string_view text, Slot root);

}  // namespace detail

// The record's field table: each `add` names a member and the field it fills.
// A record describes itself with `void Describe(codec::Fields&, R&)`, found
// next to the record; nested records and lists of records use theirs.
class Fields {
 public:
  Fields() { fields_.reserve(8); }

  // A string or an integer (each plain or optional), a boolean, a nested record, or
  // a list of any of these (a null element adds an empty one).
  template <class T>
  Fields& add(std::string_view key, T& field) {
    fields_.emplace_back(std::string(key), detail::SlotFor(field));
    return *this;
  }

  // The field for `key`: the last one named exactly so, else the first named
  // so ignoring ASCII letter case; null when none is.
  const detail::Slot* find(std::string_view key) const;

  // The fields as an object, members in table order; unset optionals left out.
  Value encode() const;

 private:
  std::vector<std::pair<std::string, detail::Slot>> fields_;
};

// Decodes the JSON text into `record` with the record's `Describe`; null fills nothing.
template <class T>
Status DecodeText(std::string_view text, T& record) {
  return detail::Read(text, detail::SlotFor(record));
}

// The record as a JSON object built from its `Describe`: members in the
// order of the field table, an unset optional left out (not null).
template <class T>
Value Encode(const T& record) {
  // The field table only takes the fields' addresses; nothing is written through them.
  Fields fields;
  Describe(fields, const_cast<T&>(record));
  return fields.encode();
}

// Writes without spaces or line breaks.
std::string Compact(const Value& v);
std::string Compact(const Sorted& v);
// Writes with two-space indentation and a line feed after the last brace.
std::string Indented(const Value& v);

namespace detail {

// The elements of a list field, each read as the element type's own field would be.
template <class T>
class ListSink final : public Sink {
 public:
  explicit ListSink(std::vector<T>& list) : list_(list) {}

  Status scalar(const Token& t) override {
    auto& item = list_.emplace_back();
    if (t.kind == Kind::Null) return {};
    Slot s = SlotFor(item);
    return s.scalar(s.field, t);
  }
  Result<std::unique_ptr<Sink>> open(Kind k) override {
    Slot s = SlotFor(list_.emplace_back());
    return s.open(s.field, k);
  }

 private:
  std::vector<T>& list_;
};

template <class T>
Slot SlotFor(std::vector<T>& list) {
  return {&list,
          [](void*, const Token& t) -> Status { return Unexpected(Mismatch("an array", t.kind)); },
          [](void* p, Kind k) -> Result<std::unique_ptr<Sink>> {
            if (k != Kind::Array) return Unexpected(Mismatch("an array", k));
            auto& list = *static_cast<std::vector<T>*>(p);
            list.clear();  // a later member for the same field replaces the list
            return std::make_unique<ListSink<T>>(list);
          },
          [](const void* p) -> std::optional<Value> {
            Value out = Value::array();
            for (auto& item : *static_cast<std::vector<T>*>(const_cast<void*>(p))) {
              Slot s = SlotFor(item);
              out.push_back(s.encode(s.field).value_or(nullptr));
            }
            return out;
          }};
}

template <class T>
  requires requires(Fields& f, T& r) { Describe(f, r); }
Slot SlotFor(T& record) {
  return {&record,
          [](void*, const Token& t) -> Status { return Unexpected(Mismatch("an object", t.kind)); },
          [](void* p, Kind k) -> Result<std::unique_ptr<Sink>> {
            if (k != Kind::Object) return Unexpected(Mismatch("an object", k));
            Fields fields;
            Describe(fields, *static_cast<T*>(p));
            return RecordSink(std::move(fields));
          },
          [](const void* p) -> std::optional<Value> { return Encode(*static_cast<const T*>(p)); }};
}

}  // namespace detail
}  // namespace qh::codec

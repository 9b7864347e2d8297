/*
 * Exercises the codec from its public side: JSON text goes through `DecodeText` into small nested
 * records, and records or hand-built values come back out through `Encode`, `Compact` and
 * `Indented`. The records are tied to the codec only by their `Describe` overloads, which stand in
 * the same namespace so that the field table's templates find them by argument-dependent lookup.
 * Failing decodes are judged by their message, in full for member paths and by a fragment where
 * part of the wording belongs to the JSON library.
 */
#include "common/codec/codec.h"

#include <gtest/gtest.h>

namespace qh::codec {
namespace {

struct Inner {
  std::string name;
};
void Describe(Fields& f, Inner& r) { f.add("name", r.name); }

struct Record {
  std::string text;
  std::int64_t count = 0;
  std::optional<std::int64_t> maybe;
  bool flag = false;
  std::vector<std::string> words;
  Inner inner;
  std::vector<Inner> items;
};
// The order of these calls is the order `Encode` writes members in, so moving one changes the
// texts expected by the `Encode` tests. No two keys differ only in letter case, which leaves each
// case-insensitive match a single candidate.
void Describe(Fields& f, Record& r) {
  f.add("text", r.text)
      .add("count", r.count)
      .add("maybe", r.maybe)
      .add("flag", r.flag)
      .add("words", r.words)
      .add("inner", r.inner)
      .add("items", r.items);
}

// Records inside a list inside a record.
struct Outer {
  std::vector<Record> records;
};
void Describe(Fields& f, Outer& r) { f.add("records", r.records); }

TEST(Decode, FillsFieldsByKeyExactThenIgnoringCase) {
  Record r;
  // "TEXT", "Count" and "NAME" have no exact entry in the table and are matched by its second,
  // case-ignoring pass. The 0 for "maybe" shows that zero sets the optional, and the null in
  // "words" still takes up a place in the list.
  ASSERT_TRUE(DecodeText(R"({"TEXT":"a","Count":7,"maybe":0,"flag":true,"words":["x",null],
      "inner":{"NAME":"n"},"items":[{"name":"i1"},{"name":"i2"}],"unknown":{"deep":[1]}})",
                         r));
  EXPECT_EQ(r.text, "a");
  EXPECT_EQ(r.count, 7);
  ASSERT_TRUE(r.maybe.has_value());
  EXPECT_EQ(*r.maybe, 0);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(r.words, (std::vector<std::string>{"x", ""}));
  EXPECT_EQ(r.inner.name, "n");
  ASSERT_EQ(r.items.size(), 2u);
  EXPECT_EQ(r.items[1].name, "i2");
}

TEST(Decode, MembersApplyInOrderSoTheLastMatchingOneWins) {
  Record r;
  ASSERT_TRUE(DecodeText(R"({"text":"exact","Text":"folded"})", r));
  EXPECT_EQ(r.text, "folded");
  // A repeated key counts where it stands, not where it first stood.
  ASSERT_TRUE(DecodeText(R"({"text":"1","Text":"2","text":"3"})", r));
  EXPECT_EQ(r.text, "3");
  // A list field is emptied when its array opens, not when an element arrives. That is why "WORDS"
  // leaves just "c", and why the empty "Items" array still removes the element read before it.
  ASSERT_TRUE(DecodeText(R"({"words":["a","b"],"items":[{}],"WORDS":["c"],"Items":[]})", r));
  EXPECT_EQ(r.words, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(r.items.empty());
}

TEST(Decode, AbsentAndNullLeaveFieldsAsTheyWere) {
  Record r;
  r.text = "kept";
  // A null member is dropped before its field's type is checked, so null is accepted for a list or
  // a nested record too.
  ASSERT_TRUE(DecodeText(R"({"text":null,"maybe":null,"items":null,"inner":null})", r));
  EXPECT_EQ(r.text, "kept");
  EXPECT_FALSE(r.maybe.has_value());
  EXPECT_TRUE(r.items.empty());
  // A null at the top level reaches no field at all, since no object has been opened.
  ASSERT_TRUE(DecodeText("null", r));
  ASSERT_TRUE(DecodeText(" {} \n", r));
  EXPECT_EQ(r.text, "kept");
}

TEST(Decode, RejectsMalformedInput) {
  struct Case {
    std::string input;
    std::string message;  // a part of the error text
  };
  // The two inputs holding a NUL give their length, because a string built from a plain literal
  // would end at that byte. For numbers the kind follows the spelling: 1.0 is a fraction,
  // 9223372036854775808 is one above the signed limit and arrives as an unsigned integer, and
  // twenty nines exceed even the unsigned range, so the reader delivers them as floating point.
  const std::vector<Case> cases = {
      {"", "unexpected end of input"},
      {"{\"text\":\"a\"", "unexpected end of input"},
      {"{} x", "syntax error"},
      {"{}{}", "syntax error"},
      {std::string("{}\0", 3), "invalid character NUL at byte 3"},
      {std::string("{\"text\":\"a\0\"}", 13), "invalid character NUL"},
      {R"({"text":1})", "member \"text\": expected a string, found a number"},
      {R"({"count":"1"})", "member \"count\": expected an integer, found a string"},
      {R"({"count":1.5})", "expected an integer, found a fraction"},
      {R"({"count":1.0})", "expected an integer, found a fraction"},
      {R"({"count":true})", "expected an integer, found a boolean"},
      {R"({"count":9223372036854775808})", "does not fit in 64 bits"},
      {R"({"count":99999999999999999999})", "expected an integer, found a fraction"},
      {R"({"maybe":2.5})", "member \"maybe\""},
      {R"({"flag":1})", "expected a boolean, found a number"},
      {R"({"words":"x"})", "expected an array, found a string"},
      {R"({"words":[1]})", "expected a string, found a number"},
      {R"({"inner":[]})", "member \"inner\": expected an object, found an array"},
      {R"({"items":[{"name":5}]})", "member \"items\": member \"name\": expected a string"},
      {R"({"items":[[]]})", "member \"items\": expected an object, found an array"},
      {R"({"items":[1]})", "member \"items\": expected an object, found a number"},
      {R"({"words":[{}]})", "member \"words\": expected a string, found an object"},
      {R"({"count":{"a":1}})", "member \"count\": expected an integer, found an object"},
      {R"({"text":[]})", "member \"text\": expected a string, found an array"},
      // The text is read to its end after a decode error: a syntax error wins.
      {R"({"text":1,"count":)", "unexpected end of input"},
      {"[]", "expected an object, found an array"},
      {"\"text\"", "expected an object, found a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Record r;
    auto s = DecodeText(c.input, r);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find(c.message), std::string::npos) << s.error().message;
  }
}

// The path is built from the innermost level outwards, each object putting its current key in
// front, spelled as in the text. Lists add nothing, so the message does not tell which element was
// at fault.
TEST(Decode, ErrorsDeepInsideListsNameTheMemberPath) {
  Outer o;
  auto s = DecodeText(
      R"({"records":[{"items":[{"name":"ok"}]},{"Items":[{"name":"ok"},{"NAME":5}]}]})", o);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().message,
      R"(member "records": member "Items": member "NAME": expected a string, found a number)");
  s = DecodeText(R"({"records":[{"inner":{"name":true}}]})", o);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().message,
      R"(member "records": member "inner": member "name": expected a string, found a boolean)");
}

// A null element is appended as a default record rather than skipped, so later elements keep their
// positions: the record with "INNER" is still at index 2.
TEST(Decode, RecordsInsideListsInsideRecordsMatchKeysIgnoringCase) {
  Outer o;
  ASSERT_TRUE(DecodeText(R"({"RECORDS":[{"Items":[{"Name":"a"},null],"unknown":[{"name":"x"}]},
      null,{"INNER":{"nAmE":"b"},"Text":"t","Count":-3,"words":[null,"w"]}]})",
                         o));
  ASSERT_EQ(o.records.size(), 3u);
  ASSERT_EQ(o.records[0].items.size(), 2u);
  EXPECT_EQ(o.records[0].items[0].name, "a");
  EXPECT_EQ(o.records[0].items[1].name, "");
  EXPECT_EQ(o.records[1].text, "");
  EXPECT_EQ(o.records[2].inner.name, "b");
  EXPECT_EQ(o.records[2].text, "t");
  EXPECT_EQ(o.records[2].count, -3);
  EXPECT_EQ(o.records[2].words, (std::vector<std::string>{"", "w"}));
}

TEST(Decode, DeeplyNestedUnknownMembersAreSkipped) {
  const int depth = 100000;
  std::string nested;
  // Even levels open an array that already holds a 1, odd levels an object with the key "text".
  // The closing loop must run backwards with the same parity for the brackets to pair up.
  for (int i = 0; i < depth; ++i) nested += i % 2 ? R"({"text":)" : "[1,";
  nested += R"("deep")";
  for (int i = depth - 1; i >= 0; --i) nested += i % 2 ? "}" : "]";
  Record r;
  // Members of unknown objects are never matched, even where a field has their key.
  ASSERT_TRUE(DecodeText(R"({"unknown":)" + nested + R"(,"text":"after","count":2})", r));
  EXPECT_EQ(r.text, "after");
  EXPECT_EQ(r.count, 2);
  // Without the outer closing brace the text ends just after the skipped value, so skipping must
  // not hide a syntax error.
  auto s = DecodeText(R"({"unknown":)" + nested, r);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("unexpected end of input"), std::string::npos)
      << s.error().message;
}

// The lists grow and reallocate many times while being read. This works because an element's
// address is used only until that element is complete, before the next one is appended.
TEST(Decode, ListsOfManyElements) {
  const size_t count = 50000;
  std::string items, words;
  for (size_t i = 0; i < count; ++i) {
    items += i ? "," : "";
    // Every thousandth element is null, starting with index 0; the last index, 49999, leaves
    // remainder 999 and so is an object.
    items += i % 1000 ? R"({"NAME":"n"})" : "null";
    words += i ? ",\"w\"" : "\"w\"";
  }
  Record r;
  ASSERT_TRUE(DecodeText(R"({"items":[)" + items + R"(],"words":[)" + words + "]}", r));
  ASSERT_EQ(r.items.size(), count);
  EXPECT_EQ(r.items[0].name, "");
  EXPECT_EQ(r.items[1].name, "n");
  EXPECT_EQ(r.items[count - 1].name, "n");
  ASSERT_EQ(r.words.size(), count);
  EXPECT_EQ(r.words[count - 1], "w");
}

// The upper limit arrives as an unsigned integer and must pass the range check by equality, while
// the lower one arrives as a signed integer.
TEST(Decode, IntegerLimits) {
  Record r;
  ASSERT_TRUE(DecodeText(R"({"count":9223372036854775807})", r));
  EXPECT_EQ(r.count, INT64_MAX);
  ASSERT_TRUE(DecodeText(R"({"count":-9223372036854775808})", r));
  EXPECT_EQ(r.count, INT64_MIN);
}

// The reader's own limit, the range of a double, refuses no number that no
// field reads; to a field such a number is a fraction like any other.
TEST(Decode, NumbersBeyondADoubleStandWhereNoFieldReadsThem) {
  // Without an exponent a number must have more than 308 digits to overflow a double; 400 nines
  // do.
  const std::string huge(400, '9');
  struct Case {
    std::string input;
    std::string text;     // the text field after a decode that succeeds
    std::string message;  // a part of the error text; empty when it succeeds
  };
  // The quoted case guards the scan that replaces huge numbers: digits inside a string, even after
  // an escaped quote, must stay as they are. 01e400 is not a valid number because of its leading
  // zero, so it is not replaced and the reader still rejects it.
  const std::vector<Case> cases = {
      {R"({"unknown":1e400,"text":"a"})", "a", ""},
      {R"({"Unknown":[-1E+999,{"x":)" + huge + R"(}],"text":"b"})", "b", ""},
      {R"({"text":"1e400 \"-1e999"})", "1e400 \"-1e999", ""},
      {R"({"count":1e400})", "", "member \"count\": expected an integer, found a fraction"},
      {R"({"maybe":-)" + huge + "}", "", "member \"maybe\": expected an integer, found a fraction"},
      // Still not JSON: the number's own syntax, and what follows it.
      {R"({"unknown":01e400})", "", "syntax error"},
      {R"({"unknown":1e400 x})", "", "syntax error"},
      {R"({"unknown":[1e400)", "", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Record r;
    auto s = DecodeText(c.input, r);
    if (c.message.empty()) {
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_EQ(r.text, c.text);
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message.find(c.message), std::string::npos) << s.error().message;
    }
  }
}

TEST(Write, CompactSortedBodiesEscapeMarkupAndInvalidUtf8) {
  Sorted body;
  body["title"] = "a <b> & c";
  body["stack_id"] = "s";
  // The space after \xff also ends the hex escape, which would otherwise take in the following "b"
  // as another digit.
  body["parent_id"] = std::string("bad \xff byte");
  body["files"] = Sorted::array();
  EXPECT_EQ(Compact(body),
            "{\"files\":[],\"parent_id\":\"bad \xef\xbf\xbd byte\",\"stack_id\":\"s\","
            "\"title\":\"a \\u003cb\\u003e \\u0026 c\"}");
}

// The keys are not in alphabetical order, so sorting them would fail here. The empty "branch" is
// written out, since an empty string does not count as unset.
TEST(Write, RecordsKeepFieldOrderAndFilesAreIndented) {
  Value v = Value::object();
  v["stack_id"] = "s1";
  v["base"] = "main";
  v["branch"] = "";
  EXPECT_EQ(Compact(v), R"({"stack_id":"s1","base":"main","branch":""})");
  EXPECT_EQ(Indented(v),
            "{\n  \"stack_id\": \"s1\",\n  \"base\": \"main\",\n  \"branch\": \"\"\n}\n");
}

TEST(Write, ControlCharactersAndUnicodeRoundTrip) {
  Value v = Value::object();
  v["text"] = "tab\there \"q\" \\ \x01 é";
  auto text = Compact(v);
  EXPECT_EQ(text, "{\"text\":\"tab\\there \\\"q\\\" \\\\ \\u0001 é\"}");
  Record back;
  ASSERT_TRUE(DecodeText(text, back));
  EXPECT_EQ(back.text, v["text"]);
}

TEST(Encode, WritesFieldsInTableOrderAndLeavesOutUnsetOptionals) {
  Record r;
  r.text = "a <b>";
  r.count = -7;
  r.words = {"x", ""};
  r.inner.name = "n";
  // The second item is a default record and is written with an empty name, whereas the unset
  // `maybe` disappears altogether.
  r.items = {{"i1"}, {}};
  EXPECT_EQ(Compact(Encode(r)),
            R"({"text":"a \u003cb\u003e","count":-7,"flag":false,"words":["x",""],)"
            R"("inner":{"name":"n"},"items":[{"name":"i1"},{"name":""}]})");
  // Zero is a value, not an absence.
  r.maybe = 0;
  EXPECT_NE(Compact(Encode(r)).find(R"("count":-7,"maybe":0,"flag":false)"), std::string::npos)
      << Compact(Encode(r));
}

TEST(Encode, WhatIsWrittenDecodesBackToTheSameRecords) {
  Outer o;
  o.records.resize(2);
  o.records[0].text = "tab\t \"q\" \x01 é";
  o.records[0].count = INT64_MIN;
  o.records[0].maybe = INT64_MAX;
  o.records[0].flag = true;
  o.records[1].items = {{"deep"}};
  Outer back;
  ASSERT_TRUE(DecodeText(Compact(Encode(o)), back));
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[0].text, o.records[0].text);
  EXPECT_EQ(back.records[0].count, INT64_MIN);
  EXPECT_EQ(back.records[0].maybe, INT64_MAX);
  EXPECT_TRUE(back.records[0].flag);
  EXPECT_FALSE(back.records[1].maybe.has_value());
  ASSERT_EQ(back.records[1].items.size(), 1u);
  EXPECT_EQ(back.records[1].items[0].name, "deep");
  // Comparing the encoded texts covers every field in the tables without needing an equality
  // operator on the records.
  EXPECT_EQ(Compact(Encode(back)), Compact(Encode(o)));
}

}  // namespace
}  // namespace qh::codec

/*
 * Exercises the JSON helpers in both directions: values to text, and text to record fields or raw
 * slices. Encoding tests go through `encode`, which fails the running test when the encoder
 * reports an error. `Inner` and `Record` cover writing through `tag_invoke`, while `Target` and
 * `decode` cover reading through a table of names and field pointers. The raw-text tests check
 * that member values come back byte for byte. The canonical-form test ties the two sides together
 * by decoding the original and the rewritten text and comparing the results.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

namespace quillfen {
namespace {

// A function that returns a value can't use ASSERT_TRUE, so a failure is recorded and an empty
// string returned. The caller's comparison then fails as well instead of reading a missing value.
std::string encode(const json::value& v) {
  auto out = EncodeJSON(v);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out.value_or("");
}

TEST(EncodeJSON, TextEscapes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028", R"("\u2028")"},
      {"\u2029", R"("\u2029")"},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)" "\x7f\""},
      {"é😀", "\"é😀\""},                     // valid UTF-8 stays as it is
      {"\xc0\xaf", R"("\ufffd\ufffd")"},       // overlong slash
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},     // cut short
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encode(json::string(c.in)), c.want);
  }
}

TEST(EncodeJSON, LongTextEscapesAsItsPartsDo) {
  // Text is sized before it is escaped in place: however long, and whatever
  // mix of plain bytes, escapes and characters past ASCII, it must come out
  // exactly as its parts do.
  const std::string parts[] = {"é", "€", "😀", "\"", "<", "\n", "\xff", "a\xe2\x82"};
  for (const std::string& part : parts) {
    // Zero to three leading bytes shift where every repeated part starts, so multi-byte characters
    // and escapes fall on different offsets.
    for (size_t lead = 0; lead < 4; ++lead) {
      SCOPED_TRACE(testing::Message() << part << " after " << lead);
      const std::string one = encode(json::string(part));
      // Drops the surrounding quotes, leaving only the escaped body to repeat.
      const std::string_view escaped = std::string_view(one).substr(1, one.size() - 2);
      std::string text(lead, 'x'), want = "\"" + std::string(lead, 'x');
      // Repeating is only valid because no part completes the sequence left open by the one before
      // it: the cut-short "a\xe2\x82" is followed by "a" or the end, so its two bytes stay
      // invalid.
      for (int i = 0; i < 5000; ++i) {
        text += part;
        want += escaped;
      }
      EXPECT_EQ(encode(json::string(text)), want + "\"");
    }
  }
}

TEST(EncodeJSON, Numbers) {
  struct Case {
    double in;
    std::string_view want;
  };
  // Plain notation runs from 0.000001 up to below 1e21; 1e-7 and 1e21 switch to an exponent
  // without zero padding. Digits are the shortest that identify the double, then zeros: 2^63
  // prints as 9223372036854776000, not ...5808. Negative zero keeps its sign.
  const Case cases[] = {
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {9223372036854775808.0, "9223372036854776000"},
      {5.0, "5"},
      {-5.5, "-5.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456789.125, "123456789.125"},
      {1.5e300, "1.5e+300"},
      {-2.5e-9, "-2.5e-9"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(encode(c.in), c.want);
  }
  // Integers keep every digit, unlike the double of similar size above. The minimum is spelled as
  // a subtraction because 9223372036854775808 alone doesn't fit a signed 64-bit literal.
  EXPECT_EQ(encode(int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(encode(uint64_t{18446744073709551615u}), "18446744073709551615");
}

TEST(EncodeJSON, NaNAndInfinityAreErrorsNotOutput) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
    // The bad number sits two levels down, so the error has to travel out through the object and
    // the array.
    json::array nested{1, json::object{{"x", bad}}};
    auto out = EncodeJSON(nested);
    ASSERT_FALSE(out.has_value()) << *out;
    EXPECT_NE(out.error().Message().find("json: unsupported value"), std::string::npos);
  }
}

// Every float written in shortest form must read back to the same bits: the
// audit hashes are recomputed from what was read.
TEST(JSONFloat, ShortestFormReadsBackExactly) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937_64 gen(20261001);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach all exponents, tiny and huge, which a uniform range of doubles
    // would hardly do. Patterns for NaN and infinity are skipped, since JSON has no text for them.
    const double f = std::bit_cast<double>(gen());
    if (!std::isfinite(f)) continue;
    const std::string text = FormatJSONFloat(f);
    auto back = ParseJSON(text);
    ASSERT_TRUE(back.has_value()) << text;
    // `to_number` is needed because short text without a fraction or exponent may be parsed as an
    // integer. Comparing bits also tells -0 from 0, which == would not.
    ASSERT_EQ(std::bit_cast<uint64_t>(back->to_number<double>()), std::bit_cast<uint64_t>(f))
        << text;
  }
}

struct Inner {
  std::string Name;
};
// Found by argument-dependent lookup from `json::value_from`, so it must stay in the same
// namespace as `Inner`. An empty name is left out, which makes an empty `Inner` encode as {}.
void tag_invoke(json::value_from_tag, json::value& v, const Inner& r) {
  json::object o;
  PutOmitEmpty(o, "name", r.Name);
  v = std::move(o);
}

struct Record {
  std::string Zulu;
  int64_t Count = 0;
  bool Flag = false;
  double Ratio = 0;
  std::vector<std::string> List;
  std::map<std::string, std::string> Map;
  std::optional<Inner> Ref;
  std::shared_ptr<Inner> Ptr;
  Inner Nested;
  std::string Alpha;
};
// The order of these calls is the order of the output, so a new field goes at its place in the
// struct. `Put` writes alpha even when it is empty.
void tag_invoke(json::value_from_tag, json::value& v, const Record& r) {
  json::object o;
  PutOmitEmpty(o, "zulu", r.Zulu);
  PutOmitEmpty(o, "count", r.Count);
  PutOmitEmpty(o, "flag", r.Flag);
  PutOmitEmpty(o, "ratio", r.Ratio);
  PutOmitEmpty(o, "list", r.List);
  PutOmitEmpty(o, "map", r.Map);
  PutOmitEmpty(o, "ref", r.Ref);
  PutOmitEmpty(o, "ptr", r.Ptr);
  PutOmitEmpty(o, "nested", r.Nested);
  Put(o, "alpha", r.Alpha);
  v = std::move(o);
}

TEST(EncodeJSON, RecordsInDeclarationOrderMapsInByteOrder) {
  // A nested struct is not counted as empty even when all its fields are, so it appears as {},
  // while the unset optional and the null pointer disappear.
  EXPECT_EQ(encode(json::value_from(Record{})), R"({"nested":{},"alpha":""})");

  // `Ref` holds an empty `Inner` and is still written as {}: being set is what counts, not the
  // content. The map keys sort by byte: B (0x42), _ (0x5F), a (0x61), then é (first byte 0xC3).
  Record full{.Zulu = "z",
              .Count = -1,
              .Flag = true,
              .Ratio = 0.5,
              .List = {"x"},
              .Map = {{"a", "1"}, {"B", "2"}, {"_", "3"}, {"é", "4"}},
              .Ref = Inner{},
              .Ptr = std::make_shared<Inner>(Inner{"p"}),
              .Nested = {"n"},
              .Alpha = "a"};
  EXPECT_EQ(encode(json::value_from(full)),
            R"({"zulu":"z","count":-1,"flag":true,"ratio":0.5,"list":["x"],)"
            R"("map":{"B":"2","_":"3","a":"1","é":"4"},"ref":{},"ptr":{"name":"p"},)"
            R"("nested":{"name":"n"},"alpha":"a"})");
}

TEST(EncodeJSON, CompactNestedValues) {
  auto v = ParseJSON(R"( { "b" : [ 1 , { } , [ ] , null , true ] , "a" : "x" } )");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(encode(*v), R"({"b":[1,{},[],null,true],"a":"x"})");  // stored order kept
}

// Some defaults are not zero or empty, so a test can tell a field that was left alone from one
// that was overwritten.
struct Target {
  std::string HostID;
  std::string Kind;
  std::string Status;
  int64_t Count = 7;
  int Small = 3;
  bool On = false;
  double Ratio = 0;
  std::vector<std::string> List{"default"};
  RawJSON Arguments;
};

// The type behind each pointer decides which JSON values the field accepts. Fields whose names
// don't occur in the text keep what `t` already held.
Result<void> decode(std::string_view text, Target& t) {
  return DecodeObject(text, {{"hostId", &t.HostID},
                             {"kind", &t.Kind},
                             {"status", &t.Status},
                             {"count", &t.Count},
                             {"small", &t.Small},
                             {"on", &t.On},
                             {"ratio", &t.Ratio},
                             {"list", &t.List},
                             {"arguments", &t.Arguments}});
}

TEST(DecodeObject, MatchingRules) {
  Target t;
  ASSERT_TRUE(decode(R"({"HOSTID":"x","Count":1,"COUNT":2,"unknown":{"deep":[1]},"on":null})", t));
  EXPECT_EQ(t.HostID, "x");
  EXPECT_EQ(t.Count, 2);  // last occurrence wins
  EXPECT_FALSE(t.On);     // null keeps the default
  EXPECT_EQ(t.List, std::vector<std::string>{"default"});
  EXPECT_FALSE(t.Arguments.Present());

  // Only ASCII letters fold: the long s and the Kelvin sign are other letters.
  Target u;
  ASSERT_TRUE(decode("{\"\u017Ftatus\":\"long-s\",\"\u212Aind\":\"kelvin\","
                     "\"\\u017ftatus\":\"escaped\",\"\\u212aind\":\"escaped\"}",
                     u));
  EXPECT_EQ(u.Status, "");
  EXPECT_EQ(u.Kind, "");

  Target w;
  ASSERT_TRUE(decode(R"({"ho\u0073tid":"escaped name","ratio":2,"list":[],"small":-4})", w));
  EXPECT_EQ(w.HostID, "escaped name");
  EXPECT_EQ(w.Ratio, 2);
  EXPECT_TRUE(w.List.empty());
  EXPECT_EQ(w.Small, -4);
}

TEST(DecodeObject, WrongTypesFail) {
  // An integer field refuses 1e2 although its value is whole. 9223372036854775808 and 2147483648
  // are each one past the largest value of their field. The last two rows are an object cut short
  // and text after a complete object.
  const std::string_view bad[] = {
      R"({"count":"1"})",
      R"({"count":1.5})",
      R"({"count":1e2})",
      R"({"count":9223372036854775808})",
      R"({"small":2147483648})",
      R"({"hostId":5})",
      R"({"on":"true"})",
      R"({"ratio":"0.5"})",
      R"({"list":"a"})",
      R"({"list":[1]})",
      R"([])",
      R"("text")",
      R"({"count":1)",
      R"({"count":1} x)",
  };
  for (std::string_view text : bad) {
    SCOPED_TRACE(text);
    Target t;
    EXPECT_FALSE(decode(text, t).has_value());
  }
  Target t;
  // The message carries the name as listed in the table, "count", not the "Count" that was sent.
  auto r = decode(R"({"Count":"7"})", t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), R"(json: cannot decode string into integer field "count")");
}

TEST(DecodeObject, RawMemberKeepsExactBytes) {
  Target t;
  // The escaped quote and the brace inside the string must not end the value early. Spacing inside
  // the braces is kept, while the blanks around the value are not part of it.
  const std::string_view args = R"({ "a" : [1, 2.50, "x\"}"] ,"b":{"c" :null} })";
  ASSERT_TRUE(decode(R"({"arguments":  )" + std::string(args) + R"(  , "count": 1})", t));
  EXPECT_EQ(t.Arguments.text, args);
  EXPECT_EQ(t.Count, 1);

  Target n;
  // Null leaves an ordinary field at its default, but a raw field stores the word itself.
  ASSERT_TRUE(decode(R"({"arguments":null})", n));
  EXPECT_EQ(n.Arguments.text, "null");
}

TEST(DecodeObject, NestedRecordsThroughDecodeFunc) {
  std::vector<Target> items;
  std::string name;
  // The function receives the member's raw text and splits it into elements. It returns at the
  // first element that fails, and records pushed before that stay in `items`.
  const DecodeFunc list = [&items](std::string_view raw) -> Result<void> {
    auto elems = RawElements(raw);
    if (!elems) return Fail(elems.error());
    for (std::string_view e : *elems) {
      Target t;
      if (auto r = decode(e, t); !r) return r;
      items.push_back(std::move(t));
    }
    return {};
  };
  ASSERT_TRUE(DecodeObject(R"({"items":[{"kind":"a"},{"KIND":"b","count":3}],"name":"n"})",
                           {{"items", list}, {"name", &name}}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].Kind, "a");
  EXPECT_EQ(items[1].Count, 3);
  EXPECT_EQ(name, "n");

  // An error inside one element makes the outer decode fail too.
  EXPECT_FALSE(DecodeObject(R"({"items":[{"count":"x"}]})", {{"items", list}}).has_value());
}

TEST(RawMembers, OrderDuplicatesAndEscapedNames) {
  // The first name unescapes to "ab", and the later "ab" is kept as a separate member, so there
  // are three. The comma and brace inside the last string are plain text.
  auto m = RawMembers(R"( {"a\u0062" : 1 , "x":[ 1 ,2 ], "ab":"s,}"} )");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].name, "ab");
  EXPECT_EQ((*m)[0].raw, "1");
  EXPECT_EQ((*m)[1].raw, "[ 1 ,2 ]");
  EXPECT_EQ((*m)[2].raw, R"("s,}")");
  // Null counts as an object without members, while a list is an error.
  EXPECT_TRUE(RawMembers("null")->empty());
  EXPECT_FALSE(RawMembers("[1]").has_value());

  auto e = RawElements(R"([ {"a" : 1} , "x" ,null,[ ] ])");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(*e, (std::vector<std::string_view>{R"({"a" : 1})", R"("x")", "null", "[ ]"}));
}

// CanonicalMembers writes what DecodeObject would read, so decoding either
// text gives the same record.
TEST(CanonicalMembers, OneMemberPerNameAsTheDecoderReadsIt) {
  const std::vector<std::string> names = {"id", "Force"};
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  };
  // Invalid bytes compare as U+FFFD, so U+FFFD followed by \xff equals \xff\xfe: both read as two
  // U+FFFD. The first spelling and place are kept with the last value, 2.
  const Case cases[] = {
      {"a null keeps the value before it", R"({"id":"remove","id":null})", R"({"id":"remove"})"},
      {"a value after a null replaces it", R"({"id":null,"id":"b"})", R"({"id":"b"})"},
      {"a null alone stays", R"({"id":null,"id":null})", R"({"id":null})"},
      {"the last value wins", R"({"id":"a","id":"b"})", R"({"id":"b"})"},
      {"names match ignoring case, spelled as listed", R"({"ID":"a","iD":"b"})", R"({"id":"b"})"},
      {"a listed name respelled", R"({"FORCE":true})", R"({"Force":true})"},
      {"an unlisted name keeps its first spelling", R"({"Note":1,"NOTE":2,"note":null})",
       R"({"Note":2})"},
      {"members stay where they first were, values as sent",
       R"({"x":[ 1, 2 ],"id":"a","ID":"b\u0041","y":{ }})",
       R"({"x":[ 1, 2 ],"id":"b\u0041","y":{ }})"},
      {"escaped names are read before they are compared", R"({"i\u0064":"a","id":"b"})",
       R"({"id":"b"})"},
      {"names written alike are one", "{\"\xff\":1,\"\xfe\":2}", R"({"\ufffd":2})"},
      {"an invalid byte reads back as U+FFFD itself", "{\"\xef\xbf\xbd\xff\":1,\"\xff\xfe\":2}",
       "{\"\xef\xbf\xbd\\ufffd\":2}"},
      {"nothing to do: the bytes as sent", R"( {"id" : "a", "x":1} )", R"( {"id" : "a", "x":1} )"},
      {"null as sent", "null", "null"},
      {"a list as sent", R"([{"id":1},{"id":2}])", R"([{"id":1},{"id":2}])"},
      {"malformed as sent", R"({"id":"a","id":)", R"({"id":"a","id":)"},
      {"nested objects are values", R"({"x":{"id":1,"id":2}})", R"({"x":{"id":1,"id":2}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = CanonicalMembers(c.text, names);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(CanonicalMembers(got, names), got) << "not its own canonical form";
    // The starting value shows whether decoding touched the field: for a lone null both strings
    // must still be "unset".
    std::string id = "unset", fromCanonical = "unset";
    const bool rawOK = DecodeObject(c.text, {{"id", &id}}).has_value();
    const bool canonicalOK = DecodeObject(got, {{"id", &fromCanonical}}).has_value();
    EXPECT_EQ(rawOK, canonicalOK);
    EXPECT_EQ(id, fromCanonical);
  }
}

TEST(ParseJSON, DeepNestingAndInvalidUTF8Accepted) {
  // Boost.JSON's own default depth limit is 32, so the parser must be set up to allow far more.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_TRUE(ParseJSON(deep).has_value());
  auto bytes = ParseJSON("\"\xff\xfe\"");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(encode(*bytes), R"("\ufffd\ufffd")");
  EXPECT_FALSE(ParseJSON("").has_value());
  EXPECT_FALSE(ParseJSON("{} {}").has_value());
}

TEST(Field, IgnoresASCIICaseLastWins) {
  auto v = ParseJSON(R"({"Name":1,"NAME":2,"other":3})");
  ASSERT_TRUE(v.has_value());
  // "Name" and "NAME" are two separate keys in the parsed object. Both match, and the later one
  // gives 2.
  const json::value* f = Field(v->as_object(), "name");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->as_int64(), 2);
  EXPECT_EQ(Field(v->as_object(), "missing"), nullptr);
  EXPECT_EQ(KindName(json::value(1.5)), "number");
  EXPECT_EQ(KindName(json::value(nullptr)), "null");
}

}  // namespace
}  // namespace quillfen

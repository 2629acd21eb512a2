// The JSON reader and the exact writer, fed arbitrary bytes as every request body and audit
// line is. Beyond not crashing:
//   - what the reader accepts, the writer writes (or refuses only for a non-finite number);
//   - the written text reads back as the same value, and writes again byte for byte (after
//     one more round for invalid UTF-8 and negative zero);
//   - the raw member and element views slice the text exactly where the parser found each
//     value, and record decoding agrees with the parse on what is an object;
//   - the canonical form of an object is a fixed point that decodes as the text does.
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "fuzz/fuzz_check.h"

namespace quillfen::fuzz {
namespace {

bool hasNonFinite(const json::value& v) {
  switch (v.kind()) {
    case json::kind::double_: return !std::isfinite(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (hasNonFinite(e)) return true;
      return false;
    case json::kind::object:
      for (const auto& m : v.get_object())
        if (hasNonFinite(m.value())) return true;
      return false;
    default: return false;
  }
}

// readsBackAs: `back` is what reading the writer's text of `v` must give. Numbers keep their
// value though not always their kind (1.0 is written 1), texts come back as valid UTF-8, and
// object names that only differed in invalid bytes merge as the reader merges duplicates:
// first place, last value.
bool readsBackAs(const json::value& v, const json::value& back) {
  switch (v.kind()) {
    case json::kind::null: return back.is_null();
    case json::kind::bool_: return back.is_bool() && back.get_bool() == v.get_bool();
    case json::kind::int64:
      return (back.is_int64() && back.get_int64() == v.get_int64()) ||
             (back.is_uint64() && v.get_int64() >= 0 &&
              back.get_uint64() == static_cast<uint64_t>(v.get_int64()));
    case json::kind::uint64:
      return (back.is_uint64() && back.get_uint64() == v.get_uint64()) ||
             (back.is_int64() && back.get_int64() >= 0 &&
              static_cast<uint64_t>(back.get_int64()) == v.get_uint64());
    case json::kind::double_: return back.is_number() && back.to_number<double>() == v.get_double();
    case json::kind::string: return back.is_string() && back.get_string() == validText(v.get_string());
    case json::kind::array: {
      if (!back.is_array() || back.get_array().size() != v.get_array().size()) return false;
      for (size_t i = 0; i < v.get_array().size(); ++i)
        if (!readsBackAs(v.get_array()[i], back.get_array()[i])) return false;
      return true;
    }
    case json::kind::object: {
      if (!back.is_object()) return false;
      std::vector<std::pair<std::string, const json::value*>> merged;
      std::map<std::string, size_t> place;
      for (const auto& m : v.get_object()) {
        std::string name = validText(m.key());
        if (auto it = place.find(name); it != place.end()) {
          merged[it->second].second = &m.value();
          continue;
        }
        place.emplace(name, merged.size());
        merged.emplace_back(std::move(name), &m.value());
      }
      const json::object& got = back.get_object();
      if (got.size() != merged.size()) return false;
      size_t i = 0;
      for (const auto& m : got) {
        if (m.key() != merged[i].first || !readsBackAs(*merged[i].second, m.value())) return false;
        ++i;
      }
      return true;
    }
  }
  return false;
}

// settlesLater: the value holds what the writer writes in a form that reads back as another
// form of the same value: invalid UTF-8 (each byte is written \ufffd, read back as the real
// character, then written raw) or a negative zero (written -0, read back as the integer 0).
bool settlesLater(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return validText(v.get_string()) != v.get_string();
    case json::kind::double_: return v.get_double() == 0 && std::signbit(v.get_double());
    case json::kind::array:
      for (const auto& e : v.get_array())
        if (settlesLater(e)) return true;
      return false;
    case json::kind::object:
      for (const auto& m : v.get_object())
        if (validText(m.key()) != m.key() || settlesLater(m.value())) return true;
      return false;
    default: return false;
  }
}

void checkRoundTrip(const json::value& v) {
  auto once = EncodeJSON(v);
  if (!once) {
    require(hasNonFinite(v), "the writer refused a finite value", once.error().Message());
    return;
  }
  auto back = ParseJSON(*once);
  require(back.has_value(), "the written text does not read back", *once);
  require(readsBackAs(v, *back), "the written text reads back as another value", *once);
  auto twice = EncodeJSON(*back);
  require(twice.has_value(), "the read-back value cannot be written", *once);
  if (!settlesLater(v)) {
    require(*twice == *once, "writing the read-back value changed the text", *once);
    return;
  }
  // One more round settles it: the writer's own text is a fixed point.
  auto again = ParseJSON(*twice);
  require(again.has_value(), "the written text does not read back", *twice);
  auto thrice = EncodeJSON(*again);
  require(thrice.has_value() && *thrice == *twice, "the writer's own text does not settle",
          *twice);
}

// The raw views must cut each value exactly where the parser saw it: every slice parses on
// its own to the very value the whole parse holds at that place.
void checkRawViews(std::string_view text, const Result<json::value>& parsed) {
  auto members = RawMembers(text);
  require(members.has_value() == (parsed && (parsed->is_object() || parsed->is_null())),
          "RawMembers disagrees with the parser on what is an object");
  if (members && parsed->is_object()) {
    json::object rebuilt;
    for (const RawMember& m : *members) {
      auto value = ParseJSON(m.raw);
      require(value.has_value(), "a raw member value does not parse alone", m.raw);
      rebuilt.insert_or_assign(m.name, std::move(*value));
    }
    require(rebuilt == parsed->get_object(), "the raw members do not rebuild the object");
  }
  auto elements = RawElements(text);
  require(elements.has_value() == (parsed && (parsed->is_array() || parsed->is_null())),
          "RawElements disagrees with the parser on what is a list");
  if (elements && parsed->is_array()) {
    const json::array& want = parsed->get_array();
    require(elements->size() == want.size(), "RawElements found another number of elements");
    for (size_t i = 0; i < want.size(); ++i) {
      auto value = ParseJSON((*elements)[i]);
      require(value.has_value() && *value == want[i], "a raw element is not the parsed element",
              (*elements)[i]);
    }
  }
}

// A record with a field of every kind, and a nested record decoded from its raw bytes, as the
// request and audit readers decode theirs.
Result<void> decodeRecord(std::string_view text, int depth) {
  std::string s;
  bool b = false;
  int64_t i64 = 0;
  int i = 0;
  double d = 0;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  RawJSON raw;
  DecodeFunc nested = [depth](std::string_view inner) -> Result<void> {
    if (depth >= 4) return {};
    return decodeRecord(inner, depth + 1);
  };
  return DecodeObject(text, {{"s", &s}, {"b", &b}, {"i64", &i64}, {"i", &i}, {"d", &d},
                             {"list", &list}, {"map", &map}, {"raw", &raw}, {"nested", nested}});
}

// The canonical form of an object (the one a tool is handed and its audit entry records) is
// what the record reader reads from the text: its form again is itself, and a record the text
// decodes into decodes the same from it.
void checkCanonical(std::string_view text) {
  static const std::vector<std::string> names = {"s", "Raw"};
  const std::string once = CanonicalMembers(text, names);
  require(CanonicalMembers(once, names) == once, "the canonical form is not its own form", once);
  std::string s, fromOnce;
  RawJSON raw, rawFromOnce;
  if (!DecodeObject(text, {{"s", &s}, {"raw", &raw}})) return;
  require(DecodeObject(once, {{"s", &fromOnce}, {"raw", &rawFromOnce}}).has_value() &&
              fromOnce == s,
          "the canonical form decodes otherwise", once);
}

}  // namespace
}  // namespace quillfen::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillfen;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseJSON(text);
  fuzz::checkRawViews(text, parsed);
  const auto decoded = fuzz::decodeRecord(text, 0);
  if (decoded)
    fuzz::require(parsed && (parsed->is_object() || parsed->is_null()),
                  "DecodeObject accepted a text that is not an object");
  if (parsed) fuzz::checkRoundTrip(*parsed);
  fuzz::checkCanonical(text);
  return 0;
}

#include "base/json.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/text.h"
#include "base/utf8.h"

namespace quillfen {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

Result<void> encodeValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: out += "null"; return {};
    case json::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    case json::kind::int64: out += std::to_string(v.get_int64()); return {};
    case json::kind::uint64: out += std::to_string(v.get_uint64()); return {};
    case json::kind::double_: {
      const double f = v.get_double();
      if (!std::isfinite(f))
        return Fail(std::string("json: unsupported value: ") +
                    (std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf")));
      out += FormatJSONFloat(f);
      return {};
    }
    case json::kind::string: AppendJSONString(out, v.get_string()); return {};
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (auto r = encodeValue(out, e); !r) return r;
      }
      out += ']';
      return {};
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& m : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, m.key());
        out += ':';
        if (auto r = encodeValue(out, m.value()); !r) return r;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

// skipSpace and the scanners below run only over text ParseJSON accepted.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t endOfString(std::string_view s, size_t i) {  // s[i] == '"'
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') ++i;
    else if (s[i] == '"') return i + 1;
  }
  return s.size();
}

size_t endOfValue(std::string_view s, size_t i) {
  if (s[i] == '"') return endOfString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = endOfString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return s.size();
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' &&
         s[i] != '\t' && s[i] != '\n' && s[i] != '\r')
    ++i;
  return i;
}

std::string_view trimmed(std::string_view text) {
  const size_t b = skipSpace(text, 0);
  size_t e = text.size();
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t' || text[e - 1] == '\n' ||
                   text[e - 1] == '\r'))
    --e;
  return text.substr(b, e - b);
}

Error typeError(const json::value& got, std::string_view want, std::string_view field) {
  return Error::New("json: cannot decode " + std::string(KindName(got)) + " into " +
                    std::string(want) + " field " + Quote(field));
}

template <class T>
Result<void> decodeScalar(std::string_view name, std::string_view raw, const json::value& v,
                          T* p) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return Fail(typeError(v, "text", name));
    *p = std::string(v.get_string());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) return Fail(typeError(v, "boolean", name));
    *p = v.get_bool();
  } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, int>) {
    if (v.is_int64() && v.get_int64() >= std::numeric_limits<T>::min() &&
        v.get_int64() <= std::numeric_limits<T>::max()) {
      *p = static_cast<T>(v.get_int64());
    } else if (v.is_uint64() &&
               v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      *p = static_cast<T>(v.get_uint64());
    } else if (v.is_number()) {
      return Fail("json: cannot decode number " + std::string(raw) + " into integer field " +
                  Quote(name));
    } else {
      return Fail(typeError(v, "integer", name));
    }
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return Fail(typeError(v, "number", name));
    *p = v.to_number<double>();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!v.is_array()) return Fail(typeError(v, "list", name));
    std::vector<std::string> out;
    for (const auto& e : v.get_array()) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      if (!e.is_string()) return Fail(typeError(e, "text", name));
      out.emplace_back(e.get_string());
    }
    *p = std::move(out);
  } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
    if (!v.is_object()) return Fail(typeError(v, "map", name));
    for (const auto& m : v.get_object()) {
      std::string& slot = (*p)[std::string(m.key())];
      if (m.value().is_null()) {
        slot.clear();
        continue;
      }
      if (!m.value().is_string()) return Fail(typeError(m.value(), "text", name));
      slot = std::string(m.value().get_string());
    }
  }
  return {};
}

Result<void> decodeInto(std::string_view name, std::string_view raw, const DecodeTarget& target) {
  if (const auto* f = std::get_if<DecodeFunc>(&target)) return (*f)(raw);
  if (auto* const* r = std::get_if<RawJSON*>(&target)) {
    (*r)->text = std::string(raw);
    return {};
  }
  // The text was checked whole before it was cut into members, so a string
  // without escapes is its own bytes and needs no parser.
  if (auto* const* text = std::get_if<std::string*>(&target);
      text != nullptr && raw.size() >= 2 && raw.front() == '"' &&
      raw.find('\\') == std::string_view::npos) {
    (*text)->assign(raw.substr(1, raw.size() - 2));
    return {};
  }
  auto parsed = ParseJSON(raw);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return {};
  return std::visit(
      [&](const auto& alt) -> Result<void> {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_pointer_v<A> && !std::is_same_v<A, RawJSON*>)
          return decodeScalar(name, raw, *parsed, alt);
        else
          return {};
      },
      target);
}

// readDouble converts a number the parser accepted, correctly rounded; nothing when it is out
// of range. Where the C++ library has no floating-point from_chars (libc++ 16, which FreeBSD
// has shipped), strtod does it: it rounds correctly too, and the agent never leaves the "C"
// locale.
#if defined(__cpp_lib_to_chars)
std::optional<double> readDouble(const std::string& text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}
#else
std::optional<double> readDouble(const std::string& text) {
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  // strtod also flags a subnormal result, which from_chars returns as a value.
  if (errno == ERANGE && (v == 0 || std::isinf(v))) return std::nullopt;
  return v;
}
#endif

// domBuilder builds values as Boost's own parser does, except that numbers
// with a fraction or exponent are converted again with from_chars: Boost
// 1.81 rounds some of them one step off, so a float written in its shortest
// form would not read back to the same value (the audit hashes depend on it).
struct domBuilder {
  static constexpr size_t max_object_size = json::object::max_size();
  static constexpr size_t max_array_size = json::array::max_size();
  static constexpr size_t max_key_size = json::string::max_size();
  static constexpr size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number;  // the earlier pieces of a number split across buffers

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  bool on_object_end(size_t n, json::error_code&) { st.push_object(n); return true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(size_t n, json::error_code&) { st.push_array(n); return true; }
  bool on_key_part(json::string_view s, size_t, json::error_code&) { st.push_chars(s); return true; }
  bool on_key(json::string_view s, size_t, json::error_code&) { st.push_key(s); return true; }
  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, size_t, json::error_code&) { st.push_string(s); return true; }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, json::string_view, json::error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    if (auto exact = readDouble(number)) d = *exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) { st.push_bool(b); return true; }
  bool on_null(json::error_code&) { st.push_null(); return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

std::string FormatJSONFloat(double f) {
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  const double a = std::fabs(f);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, end);  // shortest digits: [-]d[.ddd]e[+-]dd
  if (a < 1e-6 || a >= 1e21) {
    // Exponents print without a leading zero: 1e-7, not 1e-07.
    const size_t e = sci.find('e');
    if (sci.size() - e == 4 && sci[e + 2] == '0') sci.erase(e + 2, 1);
    return sci;
  }
  const bool neg = sci[0] == '-';
  const size_t e = sci.find('e');
  std::string digits;
  for (size_t i = neg ? 1 : 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int exp = std::stoi(sci.substr(e + 1));
  const int n = static_cast<int>(digits.size());
  std::string out = neg ? "-" : "";
  if (exp >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (n - 1)), '0');
  } else if (exp >= 0) {
    out += digits.substr(0, static_cast<size_t>(exp + 1));
    out += '.';
    out += digits.substr(static_cast<size_t>(exp + 1));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return out;
}

namespace {

// shortEscape is the letter of an ASCII byte's two-byte escape (\n), 0
// when it has none.
constexpr std::array<char, 128> shortEscape = [] {
  std::array<char, 128> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  return t;
}();

// escapedSize is what an ASCII byte becomes: 1 when printable and left
// alone by JSON and the HTML-safe rules, 2 for a short escape, else 6
// (\u00XX: the other controls and < > &).
constexpr std::array<uint8_t, 128> escapedSize = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool hex = c < 0x20 || c == '<' || c == '>' || c == '&';
    t[c] = shortEscape[c] != 0 ? 2 : hex ? 6 : 1;
  }
  return t;
}();

// wideChar is a character past ASCII as it is written: the bytes it takes
// and, when it must be escaped (a byte that is no character, a line or
// paragraph separator), its six-byte escape.
struct wideChar {
  size_t width;
  const char* escape;
};

wideChar readWide(std::string_view s) {
  const auto [rune, width] = DecodeUTF8(s);
  if (rune == RuneError && width == 1) return {1, "\\ufffd"};
  if (rune == 0x2028) return {width, "\\u2028"};
  if (rune == 0x2029) return {width, "\\u2029"};
  return {width, nullptr};
}

char* putHexEscape(char* to, unsigned char c) {
  std::memcpy(to, "\\u00", 4);
  to[4] = hexDigits[c >> 4];
  to[5] = hexDigits[c & 0xf];
  return to + 6;
}

// escapeInto writes the escaped form of `s` at `to`, which has room for it,
// and answers where it ended.
char* escapeInto(char* to, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (escapedSize[c] == 1) {
        *to++ = static_cast<char>(c);
      } else if (shortEscape[c] != 0) {
        to[0] = '\\';
        to[1] = shortEscape[c];
        to += 2;
      } else {
        to = putHexEscape(to, c);
      }
      ++i;
      continue;
    }
    const wideChar w = readWide(s.substr(i));
    if (w.escape != nullptr) {
      std::memcpy(to, w.escape, 6);
      to += 6;
    } else {
      std::memcpy(to, s.data() + i, w.width);
      to += w.width;
    }
    i += w.width;
  }
  return to;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  // One pass sizes the escaped text exactly, the next writes it in place: a
  // long text costs one write, not one small append per escape.
  size_t room = 2;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      room += escapedSize[c];
      ++i;
      continue;
    }
    const wideChar w = readWide(s.substr(i));
    room += w.escape != nullptr ? 6 : w.width;
    i += w.width;
  }
  const size_t at = out.size();
  out.resize_and_overwrite(at + room, [&](char* p, size_t) {
    char* to = p + at;
    *to++ = '"';
    to = escapeInto(to, s);
    *to++ = '"';
    return static_cast<size_t>(to - p);
  });
}

Result<std::string> EncodeJSON(const json::value& v) {
  std::string out;
  if (auto r = encodeValue(out, v); !r) return Fail(r.error());
  return out;
}

Result<void> AppendJSON(std::string& out, const json::value& v) { return encodeValue(out, v); }

namespace {

json::parse_options readerOptions() {
  json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  return opts;
}

// shapeChecker accepts exactly what domBuilder accepts (the same parser, the
// same limits) and builds nothing: it notes only the kind of the outermost
// value. Decoding a record checks its text whole before slicing it, and a
// request is decoded a few times over on its way, so that check must not
// cost a tree of allocations each time.
struct shapeChecker {
  static constexpr size_t max_object_size = domBuilder::max_object_size;
  static constexpr size_t max_array_size = domBuilder::max_array_size;
  static constexpr size_t max_key_size = domBuilder::max_key_size;
  static constexpr size_t max_string_size = domBuilder::max_string_size;

  json::kind outer = json::kind::null;
  bool seen = false;

  bool note(json::kind k) {
    if (!seen) outer = k;
    seen = true;
    return true;
  }
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return note(json::kind::object); }
  bool on_object_end(size_t, json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) { return note(json::kind::array); }
  bool on_array_end(size_t, json::error_code&) { return true; }
  bool on_key_part(json::string_view, size_t, json::error_code&) { return true; }
  bool on_key(json::string_view, size_t, json::error_code&) { return true; }
  bool on_string_part(json::string_view, size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, size_t, json::error_code&) {
    return note(json::kind::string);
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return note(json::kind::int64); }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) {
    return note(json::kind::uint64);
  }
  bool on_double(double, json::string_view, json::error_code&) {
    return note(json::kind::double_);
  }
  bool on_bool(bool, json::error_code&) { return note(json::kind::bool_); }
  bool on_null(json::error_code&) { return note(json::kind::null); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

// outerKind checks a whole JSON text as ParseJSON would and answers the kind
// of its outermost value.
Result<json::kind> outerKind(std::string_view text) {
  json::basic_parser<shapeChecker> p(readerOptions());
  json::error_code ec;
  const size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return Fail("json: " + ec.message());
  return p.handler().outer;
}

std::string_view kindName(json::kind k) {
  switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// memberName decodes a member name; one without escapes is its own bytes.
Result<std::string> memberName(std::string_view quoted) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  auto key = ParseJSON(quoted);
  if (!key) return Fail(key.error());
  return std::string(key->get_string());
}

}  // namespace

Result<json::value> ParseJSON(std::string_view text) {
  json::basic_parser<domBuilder> p(readerOptions());
  p.handler().st.reset();
  json::error_code ec;
  const size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && n < text.size()) ec = json::error::extra_data;
  if (ec) return Fail("json: " + ec.message());
  return p.handler().st.release();
}

Result<std::vector<RawMember>> RawMembers(std::string_view text) {
  auto kind = outerKind(text);
  if (!kind) return Fail(kind.error());
  std::vector<RawMember> out;
  if (*kind == json::kind::null) return out;
  if (*kind != json::kind::object)
    return Fail("json: cannot decode " + std::string(kindName(*kind)) + " into an object");
  const std::string_view s = trimmed(text);
  size_t i = skipSpace(s, 1);
  while (i < s.size() && s[i] != '}') {
    const size_t keyEnd = endOfString(s, i);
    auto key = memberName(s.substr(i, keyEnd - i));
    if (!key) return Fail(key.error());
    i = skipSpace(s, skipSpace(s, keyEnd) + 1);  // past ':'
    const size_t valueEnd = endOfValue(s, i);
    out.push_back({std::move(*key), s.substr(i, valueEnd - i)});
    i = skipSpace(s, valueEnd);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

Result<std::vector<std::string_view>> RawElements(std::string_view text) {
  auto kind = outerKind(text);
  if (!kind) return Fail(kind.error());
  std::vector<std::string_view> out;
  if (*kind == json::kind::null) return out;
  if (*kind != json::kind::array)
    return Fail("json: cannot decode " + std::string(kindName(*kind)) + " into a list");
  const std::string_view s = trimmed(text);
  size_t i = skipSpace(s, 1);
  while (i < s.size() && s[i] != ']') {
    const size_t end = endOfValue(s, i);
    out.push_back(s.substr(i, end - i));
    i = skipSpace(s, end);
    if (i < s.size() && s[i] == ',') i = skipSpace(s, i + 1);
  }
  return out;
}

namespace {

// listedSpelling is the spelling `names` gives `name`, or null when it is
// not listed.
const std::string* listedSpelling(std::string_view name, std::span<const std::string> names) {
  for (const std::string& n : names)
    if (EqualFoldASCII(n, name)) return &n;
  return nullptr;
}

// readBack is a name as a reader reads it once it is written out: each
// invalid byte has become U+FFFD, so "\xFF" and "\xEF\xBF\xBD" are one name.
std::string readBack(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto [rune, width] = DecodeUTF8(name.substr(i));
    if (rune == RuneError && width == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(name.substr(i, width));
    i += width;
  }
  return out;
}

}  // namespace

std::string CanonicalMembers(std::string_view text, std::span<const std::string> names) {
  auto members = RawMembers(text);
  if (!members) return std::string(text);
  struct member {
    std::string quoted;  // the name as written out
    std::string_view raw;
  };
  std::vector<member> merged;
  // By folded name as read back once written (names that differ only in
  // invalid bytes, or in an invalid byte against U+FFFD itself, are read
  // alike), where each member went: an object may hold many.
  std::unordered_map<std::string, size_t> placed;
  bool changed = false;
  for (const RawMember& m : *members) {
    const std::string* listed = listedSpelling(m.name, names);
    changed = changed || (listed != nullptr && *listed != m.name);
    const std::string_view name = listed != nullptr ? std::string_view(*listed) : m.name;
    std::string quoted;
    AppendJSONString(quoted, name);
    auto [at, first] = placed.try_emplace(ToLowerASCII(readBack(name)), merged.size());
    if (first) {
      merged.push_back({std::move(quoted), m.raw});
      continue;
    }
    changed = true;
    if (m.raw != "null") merged[at->second].raw = m.raw;
  }
  if (!changed) return std::string(text);
  std::string out = "{";
  for (const member& m : merged) {
    if (out.size() > 1) out += ',';
    out += m.quoted;
    out += ':';
    out += m.raw;
  }
  return out + "}";
}

Result<void> DecodeObject(std::string_view text, std::initializer_list<Bind> binds) {
  return DecodeObject(text, std::span<const Bind>(binds.begin(), binds.size()));
}

Result<void> DecodeObject(std::string_view text, std::span<const Bind> binds) {
  auto members = RawMembers(text);
  if (!members) return Fail(members.error());
  for (const RawMember& m : *members) {
    for (const Bind& b : binds) {
      if (!EqualFoldASCII(m.name, b.name)) continue;
      if (auto r = decodeInto(b.name, m.raw, b.target); !r) return r;
      break;
    }
  }
  return {};
}

std::string_view KindName(const json::value& v) { return kindName(v.kind()); }

const json::value* Field(const json::object& o, std::string_view name) {
  const json::value* found = nullptr;
  for (const auto& m : o)
    if (EqualFoldASCII(m.key(), name)) found = &m.value();
  return found;
}

}  // namespace quillfen

/*
 * Formats text for messages and does small ASCII string work without regard to locale. Quote walks
 * its input one UTF-8 sequence at a time, and EqualFoldASCII and ToLowerASCII share one folding
 * rule.
 */
#include "base/text.h"

#include "base/utf8.h"

namespace quillfen {

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const auto [rune, width] = DecodeUTF8(s.substr(i));
      // The width tells a broken byte from a genuine U+FFFD, which takes three bytes and is copied
      // as it is. A stray 0xff becomes \xff, and decoding resumes at the next byte.
      if (rune == RuneError && width == 1) {
        out += "\\x";
        out += hex[c >> 4];
        out += hex[c & 0xf];
      } else if (rune < 0xa0) {  // C1 controls are not printable
        out += "\\u00";
        out += hex[(rune >> 4) & 0xf];
        out += hex[rune & 0xf];
      } else {
        out.append(s.substr(i, width));
      }
      i += width;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

// Elements are not quoted, so {"a b", "c"} and {"a", "b", "c"} both print as [a b c].
std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(ws);
  // Text of white space alone has no first character to keep, and substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

static char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Folding never changes a length, so different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

}  // namespace quillfen

/*
 * The lead byte fixes the length, its own payload bits and the smallest value allowed at that
 * length; each continuation byte then adds six bits.
 */
#include "base/utf8.h"

namespace quillfen {

std::pair<char32_t, size_t> DecodeUTF8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  char32_t r;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) { n = 2; r = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { n = 3; r = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { n = 4; r = b0 & 0x07; min = 0x10000; }
  else return {RuneError, 1};
  if (s.size() < n) return {RuneError, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {RuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  // The bytes C0 80 decode to 0, below the two-byte minimum 0x80, so they are refused.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {RuneError, 1};
  return {r, n};
}

}  // namespace quillfen

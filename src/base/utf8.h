// Strict UTF-8 decoding, one rune at a time, as the JSON writer and the
// quoting need it. Overlong forms, surrogates and values past U+10FFFF are
// invalid and decode as (RuneError, 1), so each bad byte counts once.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace quillfen {

inline constexpr char32_t RuneError = 0xFFFD;

// DecodeUTF8 returns the first rune of s and its width in bytes; s must not be empty.
std::pair<char32_t, size_t> DecodeUTF8(std::string_view s);

}  // namespace quillfen

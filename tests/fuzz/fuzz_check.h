// What the fuzz targets share: a broken property is a crash, so libFuzzer keeps the input
// and the run fails. Each target is one program reading one input per call, on one thread.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/utf8.h"

namespace quillfen::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty())
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// validText is a text as the writer emits it: each invalid UTF-8 byte becomes U+FFFD.
inline std::string validText(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto [rune, width] = DecodeUTF8(s);
    if (rune == RuneError && width == 1) out += "\xEF\xBF\xBD";
    else out.append(s.substr(0, width));
    s.remove_prefix(width);
  }
  return out;
}

}  // namespace quillfen::fuzz

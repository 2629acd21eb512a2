// Wall-clock readings and their text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace quillfen {

using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// FormatRFC3339Nano writes t in UTC as 2026-01-31T09:05:07.123456789Z with
// trailing fractional zeros dropped (no fraction at all when it is zero).
std::string FormatRFC3339Nano(WallTime t);

}  // namespace quillfen

/*
 * Splits the reading into whole seconds for the calendar fields and a remainder from 0 to
 * 999999999 for the fraction.
 */
#include "base/timefmt.h"

#include <ctime>

namespace quillfen {

std::string FormatRFC3339Nano(WallTime t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = (since - secs).count();
  // The cast truncates toward zero: -0.25 s gives secs 0 and nanos -250000000, which the borrow
  // turns into -1 and 750000000.
  if (nanos < 0) {
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

}  // namespace quillfen

/*
 * Mints identifiers from the wall clock and random bytes, checks their shape, and converts
 * millisecond times.
 */
#include "types/types.h"

#include <cstdio>
#include <cstdlib>

#include "base/crypto.h"
#include "base/log.h"

namespace quillfen::types {

EpochMs NowEpochMs() {
  using namespace std::chrono;
  return floor<milliseconds>(system_clock::now()).time_since_epoch().count();
}

ID NewULIDLike() { return NewULIDLikeAt(NowEpochMs()); }

ID NewULIDLikeAt(EpochMs at) {
  auto random = RandomBytes(8);
  if (!random) {
    Log("types: " + random.error().Message());
    std::abort();
  }
  char head[32];
  // Zero padding makes text order follow time order: 255 becomes 0000000000ff. Twelve is a minimum
  // width, so a negative time would print 16 digits.
  std::snprintf(head, sizeof head, "%012llx", static_cast<unsigned long long>(at));
  return head + HexLower(*random);
}

WallTime Time(EpochMs ms) { return WallTime(std::chrono::milliseconds(ms)); }

std::string RFC3339(EpochMs ms) { return FormatRFC3339Nano(Time(ms)); }

bool Valid(EpochMs ms) { return ms > 0; }

bool ValidID(const ID& id) {
  // 12 time digits plus 16 random ones; longer ids pass, uppercase hex does not.
  if (id.size() < 28) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace quillfen::types

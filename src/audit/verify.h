// Whole-trail verification for operators: every line's own hash and every
// link between lines, which Open (checking only the newest line) does not do.
// Reads the trail without locking it, so it can run beside a writing agent.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quillfen::audit {

struct Verification {
  int64_t Entries = 0;     // entries that verified, in order, before any break
  int64_t BrokenLine = 0;  // 1-based line number of the first broken line; 0 when whole
  std::string BrokenID;    // that line's "id", when it could be read
  std::string Problem;     // what is wrong with it

  bool Whole() const { return BrokenLine == 0; }
};

// VerifyTrail checks the trail at `path`. Empty lines are skipped but counted
// in line numbers. Only a failure to read the file at all is an error; a
// broken chain is reported in the result.
Result<Verification> VerifyTrail(const std::string& path);

}  // namespace quillfen::audit

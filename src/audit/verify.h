// Reading a trail for operators, offline or beside a running agent: the whole
// chain checked strictly (VerifyTrail), the newest entry for recording off
// the host (NewestEntry), and the repair of what a crash leaves (Recover).
//
// The chain is not keyed: whoever can write the trail can rewrite it from any
// line on and recompute every later hash, and the result verifies. Only a head
// recorded elsewhere catches that, through VerifyOptions::Anchor. VerifyTrail
// and NewestEntry read without locking, so they can run beside a writing
// agent; Recover takes the agent's lock and refuses while the agent runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "types/types.h"

namespace quillfen::audit {

struct VerifyOptions {
  // Anchor, when set, is an EntryHash recorded earlier; Verification reports
  // whether an entry with it is among those that verified.
  std::string Anchor;
  // Progress, when set, is called every few MiB with the bytes read so far and
  // the file's size when the check began.
  std::function<void(int64_t done, int64_t total)> Progress;
};

struct Verification {
  int64_t Lines = 0;       // lines read, empty ones included, up to the first broken one
  int64_t Entries = 0;     // entries that verified, in order, before any break
  std::string FirstID, FirstHash;    // the first entry that verified, if any
  std::string NewestID, NewestHash;  // the last entry that verified, if any
  int64_t BrokenLine = 0;  // 1-based line number of the first broken line; 0 when whole
  int64_t BrokenOffset = 0;  // the byte where that line starts
  std::string BrokenID;    // that line's "id", when it could be read
  std::string Problem;     // what is wrong with it
  // Torn: the broken line is the last, has no line feed and does not parse,
  // and it is plausibly an entry cut short: an entry verified before it, or
  // it begins as every entry does ({"). A write cut short by a crash, which
  // Recover removes.
  bool Torn = false;
  // NotATrail: no entry verified and the broken line does not begin as an
  // entry does: a file such as a token or a key, given in place of a trail.
  bool NotATrail = false;
  bool AnchorFound = false;  // the anchor asked for is the hash of a verified entry

  bool Whole() const { return BrokenLine == 0; }
};

// VerifyTrail checks the trail at `path`: every line must parse, be exactly
// the agent's own encoding of the entry it holds, match its own hash and
// chain to the line before it. Empty lines are skipped but counted in line
// numbers; a carriage return before a line feed is dropped, as Open drops it.
// A whole last line without its line feed still counts (Open completes it).
// Only a failure to read the file at all is an error; a broken chain is
// reported in the result. The lines' own checks are spread over the
// processor's cores; the links are followed in order.
Result<Verification> VerifyTrail(const std::string& path, const VerifyOptions& opts = {});

// Head names the newest entry of a trail.
struct Head {
  std::string ID;
  types::EpochMs TS = 0;
  std::string Hash;  // empty: the trail holds no entry
};

// NewestEntry reads the newest entry from the end of the trail and checks it
// against its own hash, as the agent does at start-up; its cost does not grow
// with the trail. Fails as Open would on an unreadable or modified newest line.
Result<Head> NewestEntry(const std::string& path);

// Recovery says what Recover did.
struct Recovery {
  bool Repaired = false;     // false: there was nothing to repair
  int64_t CutBytes = 0;      // the torn fragment's size, cut from the end
  int64_t Line = 0;          // the line it was
  std::string SavedTo;       // the file that now holds those bytes
  int64_t Entries = 0;       // entries that verify in the trail afterwards
};

// Recover repairs the one damage a crash can leave: a last line without a
// line feed that does not parse (and is plausibly an entry, see Torn). Holding the trail's lock (so never while an
// agent has it open), it copies that fragment to PATH.torn-<UTC time>, cuts
// the trail back to its last line feed, and flushes both files and the
// folder. Every other break, a line the agent finished writing that does not
// verify, is tampering and not a crash, and a file that does not look like
// a trail at all is no trail to repair: both are refused and nothing is
// changed.
// `now` names the copy.
Result<Recovery> Recover(const std::string& path, types::EpochMs now);

}  // namespace quillfen::audit

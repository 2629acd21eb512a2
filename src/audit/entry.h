// Entry is one line of the audit trail: who did what to which target, with
// what outcome, chained to the line before it by a SHA-256 hash. An entry is a
// plain value owned by whoever builds it; the hash covers the exact bytes of
// the line, so EncodeEntry is the only way an entry becomes text.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "resource/resource.h"
#include "types/types.h"

namespace quillfen::audit {

// The outcome words this system writes into "result".
inline constexpr std::string_view ResultSuccess = "success";
inline constexpr std::string_view ResultFailure = "failure";
inline constexpr std::string_view ResultDenied = "denied";

// Actor is who acted; an actor with nothing set is written as {}.
struct Actor {
  std::string UserID;
  std::string APIKeyID;
  std::string ServiceName;
  std::string SourceIP;
  std::string UserAgent;
};

// JSONMap holds free-form state; its keys, and those of every object inside
// it, are written in byte order.
using JSONMap = std::map<std::string, json::value, std::less<>>;

struct Entry {
  types::ID ID;                  // NewULIDLike
  types::EpochMs TS = 0;         // when the action happened
  types::EpochMs Recorded = 0;   // when the entry was made
  audit::Actor Actor;
  std::string Action;
  resource::Ref Target;
  std::string Result;            // an outcome word
  JSONMap Before;                // not set by this system
  JSONMap After;                 // the argument summary of a tool call
  std::string PrevEntryHash;     // EntryHash of the line before; empty for the first
  std::string EntryHash;         // 64 lowercase hex digits once chained
  std::string SignatureKey;      // not set by this system
  types::EpochMs RetentionUntil = 0;  // not set by this system
  bool LegalHold = false;        // not set by this system, so always false
  std::string Why;
  std::string Where;

  // ComputeHash chains the entry to `prev`: EntryHash becomes the SHA-256 of
  // `prev` followed by the entry's line without its "entryHash" member. Fails
  // only when a value cannot be written as JSON (NaN, infinity).
  quillfen::Result<void> ComputeHash(std::string_view prev);
};

// New makes a fresh entry stamped now, with `kind`/`id` as its target.
Entry New(std::string_view action, std::string_view kind, std::string_view id,
          std::string_view result);

// EncodeEntry writes the entry's line without its line feed. Every text is
// written as valid UTF-8 (each invalid byte as U+FFFD) and numbers in a form
// that reads back unchanged, so a line always verifies by parsing it and
// writing it again.
quillfen::Result<std::string> EncodeEntry(const Entry& e);

// ParseEntry reads one line back; unknown members are ignored and member
// names match ignoring letter case.
quillfen::Result<Entry> ParseEntry(std::string_view line);

void tag_invoke(json::value_from_tag, json::value& v, const Actor& a);
void tag_invoke(json::value_from_tag, json::value& v, const Entry& e);

}  // namespace quillfen::audit

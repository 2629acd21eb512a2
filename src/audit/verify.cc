#include "audit/verify.h"

#include "audit/entry.h"
#include "audit/internal.h"

namespace quillfen::audit {

Result<Verification> VerifyTrail(const std::string& path) {
  Verification v;
  int64_t lineNo = 0;
  std::string prev;
  auto broken = [&](std::string id, std::string problem) {
    v.BrokenLine = lineNo;
    v.BrokenID = std::move(id);
    v.Problem = std::move(problem);
    return false;
  };
  // A whole last line without its line feed still counts: Open completes it.
  auto read = forEachLine(path, [&](std::string_view line, bool) {
    ++lineNo;
    if (line.empty()) return true;
    auto e = ParseEntry(line);
    if (!e) return broken("", "unreadable: " + e.error().Message());
    const std::string kept = e->EntryHash;
    if (auto r = e->ComputeHash(e->PrevEntryHash); !r) return broken(e->ID, r.error().Message());
    if (e->EntryHash != kept) return broken(e->ID, "does not match its own hash");
    if (e->PrevEntryHash != prev)
      return broken(e->ID, prev.empty() ? "names a previous entry, but none comes before it"
                                        : "does not chain to the entry before it");
    prev = kept;
    ++v.Entries;
    return true;
  });
  if (!read && read.error().Is(ErrLineTooLong)) {
    ++lineNo;  // the line being read when the limit was hit
    broken("", "longer than 1048576 bytes with its line feed");
    return v;
  }
  if (!read) return Fail(read.error());
  return v;
}

}  // namespace quillfen::audit

// Package-private pieces of the audit trail that tests and the verifier need.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillfen::audit {

inline const Error ErrLineTooLong =
    Error::New("line too long (over 1048576 bytes with its line feed)");

// forEachLine hands each line of the file at `path` to `fn`, without its line
// feed but with any carriage return before it (callers that need the line's
// byte offset count it), with whether a line feed ended it (only the last
// line can lack one); `fn` returns false to stop. A line over MaxLineBytes
// (line feed included) stops the reading with ErrLineTooLong, wrapped as
// "read PATH: ...". A missing file reports IsNotExist.
Result<void> forEachLine(const std::string& path,
                         const std::function<bool(std::string_view line, bool terminated)>& fn);

// newestLine is what Open learns from the trail's last non-empty line.
struct newestLine {
  std::string hash;        // its EntryHash, checked; empty for an empty trail
  std::string id;          // its "id"
  int64_t ts = 0;          // its "tsEpochMs"
  bool unterminated = false;  // the file ends right after it, without a line feed
};
// lastHash finds and checks the newest entry of the trail at `path`. It reads
// backwards from the end, so its cost does not grow with the trail: only the
// newest non-empty line (a carriage return before its line feed dropped) must
// fit in MaxLineBytes.
Result<newestLine> lastHash(const std::string& path);

// digestKey reads the 32-byte key at `keyPath`, creating it when missing.
Result<std::string> digestKey(const std::string& keyPath);
// readKey reads the key at `keyPath` without creating it: nullopt when missing.
Result<std::optional<std::string>> readKey(const std::string& keyPath);

// parentOf is the folder of `path`, "." for a bare name.
std::string parentOf(const std::string& path);

// syncDir flushes a folder, so the names just created in it survive a crash.
Result<void> syncDir(const std::string& dir);

// SetFlushForTest replaces the data flush of Write (fdatasync; returns 0 or
// sets errno); an empty function restores it.
void SetFlushForTest(std::function<int(int fd)> flush);
// SetGatherWindowForTest replaces GatherWindow for the sinks' flushers, so a
// test need not race the real window; zero restores it.
void SetGatherWindowForTest(std::chrono::microseconds window);

}  // namespace quillfen::audit

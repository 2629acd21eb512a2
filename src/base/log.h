// The process logger: every line goes to standard error as
// "2026/01/31 09:05:07 message" in local time, in one write, so lines from
// many threads never interleave. There are no levels: messages start with
// their package ("mcp: ...") and warnings continue with "WARNING".
#pragma once

#include <functional>
#include <string_view>

namespace quillfen {

// Log writes one line; a line feed is added when the message lacks one.
void Log(std::string_view message);

// SetLogSinkForTest sends whole lines (time stamp and line feed included) to
// `sink` instead of standard error; an empty function restores standard error.
void SetLogSinkForTest(std::function<void(std::string_view line)> sink);

}  // namespace quillfen

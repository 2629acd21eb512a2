/*
 * Takes over the process log sink and keeps each line in a vector behind one mutex, so threads can
 * log while a test queries. Messages works on the copy from Lines, and Logged rests on Count. The
 * mutex is not recursive, so no method calls another while holding it.
 */
#include "testing/logcapture.h"

#include <algorithm>

#include "base/log.h"

namespace quillfen::testenv {

LogCapture::LogCapture() {
  SetLogSinkForTest([this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { SetLogSinkForTest({}); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  // The stamp is "2026/01/31 09:05:07 ": its length never varies.
  constexpr size_t stamp = std::string_view("2026/01/31 09:05:07 ").size();
  std::vector<std::string> out;
  for (std::string line : Lines()) {
    // The stamp is 20 characters: "2026/01/31 09:05:07 first\n" becomes "first\n", and a shorter
    // line becomes empty.
    line.erase(0, std::min(stamp, line.size()));
    if (line.ends_with('\n')) line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

bool LogCapture::Logged(std::string_view fragment) const { return Count(fragment) > 0; }

size_t LogCapture::Count(std::string_view fragment) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
    return l.find(fragment) != std::string::npos;
  }));
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  lines_.clear();
}

}  // namespace quillfen::testenv

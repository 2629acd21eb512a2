/*
 * Each message becomes one complete stamped line before the lock is taken, so threads contend only
 * for the output itself.
 */
#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

namespace quillfen {
namespace {

std::mutex mu;                                     // guards sink and orders writes
std::function<void(std::string_view)> sink;        // empty: standard error

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    // write may take only part of the text; dropping what went out lets the loop continue with the
    // rest.
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void Log(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line(stamp, n);
  line += message;
  // The stamp comes first, so back() has a character to read even for an empty message.
  if (line.back() != '\n') line += '\n';
  // Held while the sink runs too, so a sink must not call Log.
  std::lock_guard lock(mu);
  if (sink) {
    sink(line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
}

void SetLogSinkForTest(std::function<void(std::string_view line)> s) {
  std::lock_guard lock(mu);
  sink = std::move(s);
}

}  // namespace quillfen

// LogCapture takes the process log for as long as it lives: every line any
// thread logs meanwhile is kept instead of written to standard error, and the
// log goes back to standard error when it is destroyed.
//
// One capture at a time: the log has a single sink, so a second capture made
// while one lives takes the lines from the first. All methods may be called
// from any thread while other threads log.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::testenv {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Lines are the whole lines as written: time stamp and line feed included.
  std::vector<std::string> Lines() const;

  // Messages are the lines without their time stamp and line feed, as the
  // code passed them to Log.
  std::vector<std::string> Messages() const;

  // Logged reports whether any line holds `fragment`.
  bool Logged(std::string_view fragment) const;

  // Count is how many lines hold `fragment`.
  size_t Count(std::string_view fragment) const;

  void Clear();

 private:
  mutable std::mutex mu_;  // guards lines_: the logger calls in on any thread
  std::vector<std::string> lines_;
};

}  // namespace quillfen::testenv

/*
 * Checks the shape of logged lines by two routes: a sink that collects each line as a string, and
 * the real standard error redirected into a temporary file. The first test pins the local-time
 * stamp, the space and the single line feed; the second lets several threads write at once and
 * parses the file back. The sink and descriptor 2 both outlast a test, so each is put back before
 * the collected output is checked.
 */
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/file.h"

namespace quillfen {
namespace {

std::string localStamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm));
}

TEST(Log, LocalTimeStampThenMessageThenOneLineFeed) {
  std::vector<std::string> lines;
  SetLogSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  // The clock is read on both sides of the calls, so a second that ticks over in between is
  // accepted: the stamp may equal either reading.
  const std::time_t before = std::time(nullptr);
  Log("agentsvc: hello");
  Log("audit: already ends\n");
  Log("");
  const std::time_t after = std::time(nullptr);
  SetLogSinkForTest(nullptr);

  ASSERT_EQ(lines.size(), 3u);
  const std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*\n)");
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, form)) << l;
  // A stamp such as 2026/01/31 09:05:07 has 10 + 1 + 8 = 19 characters, so the separating space
  // sits at index 19.
  const std::string stamp = lines[0].substr(0, 19);
  EXPECT_TRUE(stamp == localStamp(before) || stamp == localStamp(after)) << stamp;
  EXPECT_EQ(lines[0].substr(19), " agentsvc: hello\n");
  EXPECT_EQ(lines[1].substr(19), " audit: already ends\n");
  EXPECT_EQ(lines[2].substr(19), " \n");
}

// Many threads logging long lines to the real standard error: every line
// must arrive whole, never spliced with another.
TEST(Log, LinesFromManyThreadsStayWhole) {
  char path[] = "/tmp/quillfen-log-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(file, STDERR_FILENO), STDERR_FILENO);

  constexpr int threads = 8, perThread = 300;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < perThread; ++i)
        Log("test: " + std::to_string(t) + "/" + std::to_string(i) + " " +
            std::string(400, static_cast<char>('a' + t)));
    });
  for (auto& th : pool) th.join();

  dup2(saved, STDERR_FILENO);
  close(saved);
  close(file);
  auto text = ReadFile(path);
  unlink(path);
  ASSERT_TRUE(text.has_value());

  // The backreference asks for the captured letter 399 more times, 400 in all, so padding mixed
  // with another thread's letter fails to match.
  const std::regex form(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d test: (\d)/(\d+) ([a-h])\3{399})");
  std::set<std::string> seen;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
    EXPECT_EQ(m[3].str()[0], 'a' + std::stoi(m[1].str()));
    seen.insert(m[1].str() + "/" + m[2].str());
  }
  // 8 threads times 300 lines make 2400 distinct pairs; one lost line leaves the set short.
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * perThread));
}

}  // namespace
}  // namespace quillfen

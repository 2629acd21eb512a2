/*
 * Exercises the test helpers themselves: a temporary folder that vanishes with its object, and a
 * log capture that hands the log back. Both tests use inner scopes, so the destructor's effect can
 * be checked after the object is gone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace quillfen::testenv {
namespace {

TEST(TempDir, WritesNestedFilesAndRemovesEverythingWhenGone) {
  std::filesystem::path kept;
  {
    TempDir dir("qf-support");
    kept = dir.Path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_TRUE(dir.Str().starts_with("/tmp/qf-support-"));
    // The explicit length 4 keeps the zero byte; built from the literal alone, the string would
    // end after "a".
    const std::string path = dir.Write("log/oci/audit.jsonl", std::string("a\0b\n", 4));
    EXPECT_EQ(path, dir.File("log/oci/audit.jsonl"));
    EXPECT_EQ(dir.Read("log/oci/audit.jsonl"), std::string("a\0b\n", 4));
    EXPECT_EQ(dir.Read("missing"), "");
    TempDir other("qf-support");
    EXPECT_NE(other.Path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(LogCapture, KeepsLinesFromEveryThreadAndGivesTheLogBack) {
  {
    LogCapture logs;
    Log("first");
    std::thread([] { Log("agentsvc: from another thread\n"); }).join();
    ASSERT_EQ(logs.Lines().size(), 2u);
    EXPECT_TRUE(logs.Lines()[0].ends_with(" first\n"));
    // The text logged without a line feed and the text logged with one come out alike.
    EXPECT_EQ(logs.Messages(), (std::vector<std::string>{"first", "agentsvc: from another thread"}));
    EXPECT_TRUE(logs.Logged("another"));
    // Counts lines, not occurrences: "r" is once in the first message and three times in the
    // second.
    EXPECT_EQ(logs.Count("r"), 2u);
    EXPECT_EQ(logs.Count("thread"), 1u);
    logs.Clear();
    EXPECT_FALSE(logs.Logged("first"));
  }
  // Gone: the log writes to standard error again, and nothing reaches the
  // destroyed capture.
  ::testing::internal::CaptureStderr();
  Log("after");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(" after\n"), std::string::npos);
}

}  // namespace
}  // namespace quillfen::testenv

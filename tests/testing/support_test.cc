/*
 * Exercises three test helpers: the temporary folder, the JSON schema checker and the log capture.
 * The folder and capture tests each put their object in an inner block, so that what its
 * destructor did can be checked after the block ends. The schema test instead runs a table of JSON
 * values against one schema and compares the exact violation text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "testing/json_schema.h"
#include "testing/logcapture.h"
#include "testing/tempdir.h"

namespace quillfen::testenv {
namespace {

TEST(TempDir, WritesNestedFilesAndRemovesEverythingWhenGone) {
  // Declared outside the block so the path outlives the TempDir and its removal can be checked.
  std::filesystem::path kept;
  {
    TempDir dir("qf-support");
    kept = dir.Path();
    ASSERT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_TRUE(dir.Str().starts_with("/tmp/qf-support-"));
    // The explicit length 4 counts a, NUL, b and line feed; without it the string would end at the
    // NUL.
    const std::string path = dir.Write("log/oci/audit.jsonl", std::string("a\0b\n", 4));
    EXPECT_EQ(path, dir.File("log/oci/audit.jsonl"));
    EXPECT_EQ(dir.Read("log/oci/audit.jsonl"), std::string("a\0b\n", 4));
    EXPECT_EQ(dir.Read("missing"), "");
    TempDir other("qf-support");
    EXPECT_NE(other.Path(), kept);
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(SchemaViolation, NamesTheFirstPlaceAValueBreaksItsSchema) {
  const json::object schema = ParseJSON(R"({"type":"object","properties":{
      "id":{"type":"string"},"n":{"type":"number"},"tags":{"type":"array","items":{"type":"string"}},
      "mode":{"enum":["a","b"]},"labels":{"type":"object","additionalProperties":{"type":"string"}},
      "strict":{"type":"object","properties":{},"additionalProperties":false}},
      "required":["id"]})")->as_object();
  struct Case {
    std::string_view value, want;
  };
  // Each expected text is the JSON pointer of the bad value, then the reason. The root's pointer
  // is empty, so those texts begin with a colon.
  const Case cases[] = {
      {R"({"id":"x","n":1,"tags":["a"],"mode":"b","labels":{"k":"v"},"strict":{}})", ""},
      {R"({"id":"x","n":1.5,"other":null})", ""},  // unknown members allowed unless refused
      {R"({"n":1})", ": missing \"id\""},
      {R"({"id":7})", "/id: want \"string\", got integer"},
      {R"({"id":"x","tags":["a",2]})", "/tags/1: want \"string\", got integer"},
      {R"({"id":"x","mode":"c"})", "/mode: \"c\" not in enum"},
      {R"({"id":"x","labels":{"k":1}})", "/labels/k: want \"string\", got integer"},
      {R"({"id":"x","strict":{"a":1}})", "/strict/a: not allowed"},
      {R"([])", ": want \"object\", got array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SchemaViolation(schema, *ParseJSON(c.value)), c.want);
  }
  // An unsupported keyword must be reported, not skipped, or a schema using it would seem to be
  // enforced.
  const json::object unchecked = ParseJSON(R"({"type":"string","pattern":"^a"})")->as_object();
  EXPECT_EQ(SchemaViolation(unchecked, json::value("b")),
            ": schema keyword pattern is not checked here");
}

TEST(LogCapture, KeepsLinesFromEveryThreadAndGivesTheLogBack) {
  {
    LogCapture logs;
    Log("first");
    // The join makes sure the second line is logged before the count. Its own line feed must not
    // yield an extra line.
    std::thread([] { Log("agentsvc: from another thread\n"); }).join();
    ASSERT_EQ(logs.Lines().size(), 2u);
    EXPECT_TRUE(logs.Lines()[0].ends_with(" first\n"));
    EXPECT_EQ(logs.Messages(), (std::vector<std::string>{"first", "agentsvc: from another thread"}));
    EXPECT_TRUE(logs.Logged("another"));
    // Count is per line, not per occurrence: the second message holds several r's, yet the total
    // is 2.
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

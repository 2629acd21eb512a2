// The quillfen-audit program, run as an operator would run it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audit/trail.h"
#include "testing/tempdir.h"

extern char** environ;

namespace quillfen::audit {
namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

ToolRun RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QUILLFEN_BINARY_DIR "/cmd/quillfen-audit/quillfen-audit"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ToolRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.output.append(buf, size_t(n));
  ::close(fds[0]);
  if (rc != 0) return run;
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return run;
}

class VerifyTool : public ::testing::Test {
 protected:
  void WriteEntries(int n) {
    auto s = Open(path_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    for (int i = 0; i < n; ++i) {
      Entry e = New("agent.ping", "tool", "agent.ping", ResultSuccess);
      ASSERT_TRUE((*s)->Write(e).has_value());
      ids_.push_back(e.ID);
    }
    ASSERT_TRUE((*s)->Close().has_value());
  }

  testenv::TempDir tmp_{"audit_tool"};
  const std::string dir_ = tmp_.Str();
  const std::string path_ = dir_ + "/audit.jsonl";
  std::vector<std::string> ids_;
};

TEST_F(VerifyTool, UsageErrorsExitTwo) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"verify"}, {"check", "x"}, {"verify", "a", "b"}}) {
    const ToolRun r = RunTool(args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(r.output, "usage: quillfen-audit verify PATH\n");
  }
}

TEST_F(VerifyTool, WholeTrailIsOk) {
  WriteEntries(3);
  ToolRun r = RunTool({"verify", path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "ok: 3 entries\n");

  std::ofstream(dir_ + "/empty.jsonl").flush();
  r = RunTool({"verify", dir_ + "/empty.jsonl"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "ok: 0 entries\n");
}

TEST_F(VerifyTool, ReportsTheFirstBrokenLine) {
  WriteEntries(4);
  std::ifstream in(path_);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string data = ss.str();
  // Change the action of the second and the third line; only the second is reported.
  for (int line : {1, 2}) {
    const size_t at = data.find(R"("action":"agent.ping")", data.find(ids_[line]));
    data.replace(at + 16, 4, "pong");
  }
  std::ofstream(path_, std::ios::trunc) << data;

  const ToolRun r = RunTool({"verify", path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "broken: line 2 (id \"" + ids_[1] +
                          "\") does not match its own hash; 1 entry before it verified\n");
}

TEST_F(VerifyTool, TornLastLineAndUnreadableFiles) {
  WriteEntries(2);
  fs::resize_file(path_, fs::file_size(path_) - 30);
  ToolRun r = RunTool({"verify", path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.output.starts_with("broken: line 2 unreadable: json: ")) << r.output;
  EXPECT_TRUE(r.output.ends_with("; 1 entry before it verified\n")) << r.output;

  r = RunTool({"verify", dir_ + "/absent.jsonl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "quillfen-audit: open " + dir_ + "/absent.jsonl: no such file or directory\n");
}

}  // namespace
}  // namespace quillfen::audit

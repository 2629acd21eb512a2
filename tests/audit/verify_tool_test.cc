// The quillfen-audit program, run as an operator would run it.
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audit/trail.h"
#include "base/json.h"
#include "types/types.h"
#include "testing/tempdir.h"

// POSIX leaves the declaration of environ to the program. RunTool passes it on, so the tool runs
// with the test's own environment.
extern char** environ;

namespace quillfen::audit {
namespace {

namespace fs = std::filesystem;

// status stays -1 when there is no exit code to report: the pipe or the spawn failed, or a signal
// ended the child. No test expects -1, so such a run cannot pass for a real exit.
struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Spawns the tool, reads its output to the end, then reaps it. No shell is involved, so arguments
// reach the tool exactly as given.
ToolRun RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QUILLFEN_BINARY_DIR "/cmd/quillfen-audit/quillfen-audit"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargs;
  // cargs points into the strings of argv, so argv must not change from here until the spawn. The
  // null pointer added below ends the list for the child.
  for (std::string& a : argv) cargs.push_back(a.data());
  cargs.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both streams go to one pipe, so their text arrives in the order the tool writes it.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ToolRun run;
  char buf[4096];
  // End of file comes once no write end is open, which is why the parent has just closed its own;
  // otherwise this loop would hang. It runs before waitpid because a child that fills the pipe
  // blocks until someone reads and would not exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) run.output.append(buf, size_t(n));
  ::close(fds[0]);
  // Without a child there is nothing to wait for, and pid holds no usable value.
  if (rc != 0) return run;
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  run.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return run;
}

// GoogleTest builds a new fixture object for each test, so each starts with its own directory and
// an empty ids_.
class VerifyTool : public ::testing::Test {
 protected:
  // Adds n entries to the trail and their identifiers to ids_; ids_[i] belongs to line i + 1 until
  // a test cuts or adds lines itself. A second call continues the same trail. A failed ASSERT here
  // leaves this helper but not the test that called it.
  void WriteEntries(int n) {
    auto s = Open(path_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    for (int i = 0; i < n; ++i) {
      Entry e = New("agent.ping", "tool", "agent.ping", ResultSuccess);
      ASSERT_TRUE((*s)->Write(e).has_value());
      ids_.push_back(e.ID);
    }
    // Closed before the tool looks at the file, and explicitly, so that an error on closing fails
    // the test.
    ASSERT_TRUE((*s)->Close().has_value());
  }

  // tmp_ must stay ahead of dir_ and path_: members are initialised in the order of declaration,
  // and those two are built from it.
  testenv::TempDir tmp_{"audit_tool"};
  const std::string dir_ = tmp_.Str();
  const std::string path_ = dir_ + "/audit.jsonl";
  std::vector<std::string> ids_;
};

TEST_F(VerifyTool, UsageErrorsExitTwo) {
  const std::string usage =
      "usage: quillfen-audit verify [--json] [--anchor HASH] PATH\n"
      "       quillfen-audit head [--json] PATH\n"
      "       quillfen-audit recover PATH\n";
  // In turn: no command, no path, an unknown command, two paths, head without a path, and flags
  // that the command does not take. The anchor given to head has a valid length, so it is the flag
  // itself that is refused.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"verify"}, {"check", "x"}, {"verify", "a", "b"}, {"head"}, {"recover", "--json", "x"},
           {"head", "--anchor", std::string(64, 'a'), "x"}, {"verify", "--fast", "x"}}) {
    const ToolRun r = RunTool(args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(r.output, usage);
  }
  // One digit short of a hash. The file x is not mentioned in the output, so the arguments are
  // judged before the path is opened.
  const ToolRun r = RunTool({"verify", "--anchor", std::string(63, 'a'), "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output, "quillfen-audit: --anchor takes an entry hash, 64 hexadecimal digits\n");
}

TEST_F(VerifyTool, WholeTrailIsOk) {
  WriteEntries(3);
  ToolRun r = RunTool({"verify", path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "ok: 3 entries\n");

  // An empty file is a whole trail of 0 entries, unlike an absent file, which is an error.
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
    // The search starts at the line's own identifier, so it finds the action of that line. In the
    // match, "action":" takes 10 bytes and agent. takes 6, so ping starts at 16. pong has the same
    // length, which keeps the line valid JSON and leaves the hash as the thing that breaks.
    const size_t at = data.find(R"("action":"agent.ping")", data.find(ids_[line]));
    data.replace(at + 16, 4, "pong");
  }
  std::ofstream(path_, std::ios::trunc) << data;

  const ToolRun r = RunTool({"verify", path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "broken: line 2 (id \"" + ids_[1] +
                          "\") does not match its own hash; 1 entry before it verified\n");
}

TEST_F(VerifyTool, RecoversOnlyATornLastLine) {
  WriteEntries(2);
  const std::string whole = tmp_.Read("audit.jsonl");
  fs::resize_file(path_, fs::file_size(path_) - 30);
  ToolRun r = RunTool({"verify", path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.output.starts_with("broken: line 2 unreadable and without a line feed, as a crash "
                                   "leaves a write cut short: json: "))
      << r.output;
  EXPECT_TRUE(r.output.ends_with("; 1 entry before it verified\nwith the agent stopped, run: "
                                 "quillfen-audit recover " + path_ + "\n"))
      << r.output;

  r = RunTool({"recover", path_});
  EXPECT_EQ(r.status, 0) << r.output;
  const size_t firstLine = whole.find('\n') + 1;
  const std::string cut = std::to_string(whole.size() - 30 - firstLine);
  // What follows .torn- in the name of the saved copy is left open, so the message is checked from
  // both ends rather than as a whole.
  EXPECT_TRUE(r.output.starts_with("recovered: cut the torn last line (line 2, " + cut +
                                   " bytes without a line feed) from " + path_ +
                                   " and saved it to " + path_ + ".torn-"))
      << r.output;
  EXPECT_TRUE(r.output.ends_with("; 1 entry verify and the agent can start\n")) << r.output;
  EXPECT_EQ(tmp_.Read("audit.jsonl"), whole.substr(0, firstLine));

  // A second run finds a whole trail and still exits 0, so repeating recover is not an error.
  r = RunTool({"recover", path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "nothing to recover: 1 entry verify and the trail has no torn last line\n");

  // A finished line that does not verify is left alone.
  WriteEntries(1);
  const std::string tampered = tmp_.Read("audit.jsonl") + "{\"id\":\"x\"}\n";
  std::ofstream(path_, std::ios::trunc) << tampered;
  r = RunTool({"recover", path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.output.starts_with("quillfen-audit: audit: " + path_ + " line 3 (x) ")) << r.output;
  EXPECT_EQ(tmp_.Read("audit.jsonl"), tampered);

  r = RunTool({"verify", dir_ + "/absent.jsonl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "quillfen-audit: open " + dir_ + "/absent.jsonl: no such file or directory\n");
}

// recover cuts only what is plausibly an entry cut short: a fragment after a
// verified entry, or one that begins as entries do. A token or key file
// named by mistake has no line feed either, and is left as it is.
TEST_F(VerifyTool, RecoverRefusesFilesThatAreNotTrails) {
  WriteEntries(2);
  const std::string whole = tmp_.Read("audit.jsonl");
  const size_t firstLine = whole.find('\n') + 1;
  std::string key;  // 32 bytes as the key file holds them, without a line feed
  // The bytes run from 0x80 to 0x80 + 31 * 3 = 0xdd, so none of them is a line feed or an opening
  // brace.
  for (int i = 0; i < 32; ++i) key += static_cast<char>(0x80 + i * 3);
  std::string keyWithLineFeed = key;
  // Leaves a finished first line of 5 bytes and 26 bytes after it without a line feed, which has
  // the shape of a torn trail but no entry.
  keyWithLineFeed[5] = '\n';
  struct Case {
    std::string name, content;
    bool repaired;
    std::string keeps;  // what the file holds afterwards
  };
  // The last two cases are the two kinds of fragment that may be cut: one after a verified entry,
  // and one with no entry before it that still begins as entries do. Dropping 40 bytes from the
  // first line takes its line feed and 39 bytes of the entry, and the repair leaves the file
  // empty.
  const Case cases[] = {
      {"token file as the README writes it",
       "quillfen_ops.0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", false, ""},
      {"key file", key, false, ""},
      {"key file with a line feed in it", keyWithLineFeed, false, ""},
      {"trail torn after its first entry", whole.substr(0, whole.size() - 30), true,
       whole.substr(0, firstLine)},
      {"trail torn in its first entry", whole.substr(0, firstLine - 40), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's index, from the distance between its address and the array's start; this needs c
    // to be a reference, not a copy.
    const std::string file = "case-" + std::to_string(&c - cases);
    const std::string path = tmp_.Write(file, c.content);
    const ToolRun r = RunTool({"recover", path});
    bool saved = false;
    // Looks for a saved copy under this case's own file name, so copies left by earlier cases do
    // not count.
    for (const auto& e : fs::directory_iterator(dir_))
      saved = saved || e.path().filename().string().starts_with(file + ".torn-");
    if (c.repaired) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_TRUE(r.output.starts_with("recovered: cut the torn last line")) << r.output;
      EXPECT_EQ(tmp_.Read(file), c.keeps);
      EXPECT_TRUE(saved);
    } else {
      EXPECT_EQ(r.status, 1) << r.output;
      EXPECT_EQ(r.output, "quillfen-audit: audit: " + path +
                              " does not look like an audit trail: no entry in it verifies and "
                              "line 1 does not begin as an entry does; nothing was changed\n");
      EXPECT_EQ(tmp_.Read(file), c.content);
      EXPECT_FALSE(saved);
    }
  }
}

// The operator records the head off the host; a trail rewritten from an
// earlier line, every later hash recomputed, verifies on its own but not
// against that head.
TEST_F(VerifyTool, HeadAnchorsTheTrailAgainstARewrite) {
  WriteEntries(3);
  std::vector<std::string> lines;
  std::istringstream in(tmp_.Read("audit.jsonl"));
  // getline drops the line feeds, so the rewrite below has to put them back.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u);
  const Entry newest = *ParseEntry(lines[2]);

  ToolRun r = RunTool({"head", path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "id " + newest.ID + "\ntime " + types::RFC3339(newest.TS) + "\nhash " +
                          newest.EntryHash + "\n");
  r = RunTool({"head", "--json", path_});
  EXPECT_EQ(r.output, "{\"id\":\"" + newest.ID + "\",\"time\":\"" + types::RFC3339(newest.TS) +
                          "\",\"hash\":\"" + newest.EntryHash + "\"}\n");

  // Upper case, as a hash may come back from a form or a spreadsheet.
  std::string recorded = newest.EntryHash;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : recorded) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r = RunTool({"verify", "--anchor", recorded, path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "ok: 3 entries, anchor found\n");

  // Rewrite from the second line on.
  std::string rewritten = lines[0] + "\n";
  // The first line is kept byte for byte, so the new chain starts from its existing hash.
  // ComputeHash puts the new hash into e, and the loop hands it to the next entry.
  std::string prev = ParseEntry(lines[0])->EntryHash;
  for (size_t i = 1; i < lines.size(); ++i) {
    Entry e = *ParseEntry(lines[i]);
    // Changing the result gives the entry a new hash, and through prev the one after it too.
    e.Result = ResultDenied;
    ASSERT_TRUE(e.ComputeHash(prev).has_value());
    rewritten += *EncodeEntry(e) + "\n";
    prev = e.EntryHash;
  }
  std::ofstream(path_, std::ios::trunc) << rewritten;

  r = RunTool({"verify", path_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, "ok: 3 entries\n");
  r = RunTool({"verify", "--anchor", newest.EntryHash, path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "anchor missing: no entry of the 3 entries has hash " + newest.EntryHash +
                          "; the trail was rewritten or cut before it\n");
  // An anchor vouches for the trail up to its own entry, so one taken at the first line cannot
  // show a rewrite that starts at the second.
  const std::string firstHash = ParseEntry(lines[0])->EntryHash;
  r = RunTool({"verify", "--anchor", firstHash, path_});
  EXPECT_EQ(r.status, 0) << r.output;  // the line before the rewrite is still there

  // The newest entry keeps its identifier but has the recomputed hash, held in prev. broken is
  // null because the chain itself holds; ok is false on account of the anchor alone.
  r = RunTool({"verify", "--json", "--anchor", newest.EntryHash, path_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.output, "{\"ok\":false,\"lines\":3,\"entries\":3,\"first\":{\"id\":\"" +
                          ParseEntry(lines[0])->ID + "\",\"hash\":\"" + firstHash +
                          "\"},\"newest\":{\"id\":\"" + newest.ID + "\",\"hash\":\"" + prev +
                          "\"},\"broken\":null,\"anchor\":{\"hash\":\"" + newest.EntryHash +
                          "\",\"found\":false}}\n");
}

TEST_F(VerifyTool, JSONNamesTheBrokenLine) {
  WriteEntries(2);
  std::string data = tmp_.Read("audit.jsonl");
  // The line feed is at find, the second line's brace at find + 1, so the space becomes that
  // line's second byte. The JSON still means the same, and only a comparison with the exact
  // encoding can tell.
  data.insert(data.find('\n') + 2, " ");  // white space inside the second line
  std::ofstream(path_, std::ios::trunc) << data;
  ToolRun r = RunTool({"verify", "--json", path_});
  EXPECT_EQ(r.status, 1);
  auto got = ParseJSON(r.output);
  ASSERT_TRUE(got.has_value()) << r.output;
  const json::object& o = got->get_object();
  EXPECT_EQ(o.at("ok"), false);
  EXPECT_EQ(o.at("lines"), 2);
  EXPECT_EQ(o.at("entries"), 1);
  EXPECT_EQ(o.at("first"), o.at("newest"));
  const json::object& broken = o.at("broken").get_object();
  EXPECT_EQ(broken.at("line"), 2);
  // The offset is that of the line's first byte, counted from 0, whereas the byte in the problem
  // text counts from 1 within the line. The insertion came after the line feed, so find still
  // gives the same place.
  EXPECT_EQ(broken.at("offset"), static_cast<int64_t>(data.find('\n') + 1));
  EXPECT_EQ(broken.at("id"), json::value(ids_[1]));
  EXPECT_EQ(broken.at("torn"), false);
  EXPECT_EQ(broken.at("problem").as_string(),
            "is not the agent's own encoding of its entry (first difference at byte 2): the line "
            "was modified");

  r = RunTool({"verify", "--json", dir_ + "/absent.jsonl"});
  EXPECT_EQ(r.status, 1);
  // RunTool mixes standard error into the output, so the check leaves room for text ahead of the
  // JSON line.
  EXPECT_TRUE(r.output.ends_with(
      "{\"ok\":false,\"error\":\"open " + dir_ + "/absent.jsonl: no such file or directory\"}\n"))
      << r.output;
}

}  // namespace
}  // namespace quillfen::audit

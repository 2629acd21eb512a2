// The strict whole-trail check and the crash repair, over trails changed the
// ways an editor, a forger or a crash would change them.
#include "audit/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "audit/trail.h"
#include "testing/tempdir.h"

namespace quillfen::audit {
namespace {

namespace fs = std::filesystem;

// A trail of three entries written by the agent's own sink.
class Operator : public ::testing::Test {
 protected:
  // Closes its sink before returning, so that the callers can go on to open or recover the same
  // trail, which a sink still open would block. A failed ASSERT in here ends only this helper; the
  // calling test runs on.
  void WriteEntries(int n) {
    auto s = Open(path_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    for (int i = 0; i < n; ++i) {
      Entry e = New("image.list", "tool", "image.list", ResultSuccess);
      // Puts a nested array into each line, so the byte-for-byte comparison with the agent's own
      // encoding has more than flat text members to cover.
      e.After["argumentKeys"] = json::array{"all", "filter"};
      ASSERT_TRUE((*s)->Write(e).has_value());
    }
    ASSERT_TRUE((*s)->Close().has_value());
  }

  // A line feed ends a line rather than separating two, so a file that ends in one yields no empty
  // last element. Text after the last line feed is kept as a line of its own: find returns npos,
  // substr clips the count to the end of the data, and `at` moves to the size to end the loop.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    const std::string data = tmp_.Read("audit.jsonl");
    for (size_t at = 0; at < data.size();) {
      const size_t lf = data.find('\n', at);
      out.push_back(data.substr(at, lf - at));
      at = lf == std::string::npos ? data.size() : lf + 1;
    }
    return out;
  }

  // Matches on the prefix alone, so a copy saved under whatever time stamp is noticed.
  std::vector<std::string> TornCopies() const {
    std::vector<std::string> out;
    for (const auto& f : fs::directory_iterator(tmp_.Path()))
      if (f.path().filename().string().starts_with("audit.jsonl.torn-")) out.push_back(f.path());
    return out;
  }

  testenv::TempDir tmp_{"audit_verify"};
  // Must stay below tmp_: members are initialized in the order of declaration, and this one calls
  // tmp_.
  const std::string path_ = tmp_.File("audit.jsonl");
};

// replaceIn changes the first `from` in `line` to `to`.
std::string replaceIn(std::string line, std::string_view from, std::string_view to) {
  // The function returns a value, which rules out ASSERT. A missing `from` therefore marks the
  // test failed and hands the line back unchanged.
  const size_t at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

// Each case runs the check first and the repair second on the same bytes. The order matters, since
// a repair shortens the file, and the offset found by the check tells where the cut must fall.
TEST_F(Operator, VerdictAndRecoveryOfChangedTrails) {
  using Lines3 = std::vector<std::string>;
  struct Case {
    std::string name;
    std::function<std::string(const Lines3&)> trail;  // the file, from the three good lines
    int64_t brokenLine;  // 0: whole
    std::string problem;
    bool torn = false;   // only this damage is repaired
  };
  auto join = [](const Lines3& l) { return l[0] + "\n" + l[1] + "\n" + l[2] + "\n"; };
  auto withLine2 = [&](std::function<std::string(const std::string&)> change) {
    // Captures by copy because the returned function outlives this call, and with it the parameter
    // `change`.
    return [=](const Lines3& l) { return join({l[0], change(l[1]), l[2]}); };
  };
  const std::string notOwn = "is not the agent's own encoding of its entry";
  const Case cases[] = {
      {"intact", join, 0, ""},
      {"carriage returns before the line feeds, as Open reads them",
       [](const Lines3& l) { return l[0] + "\r\n" + l[1] + "\r\n" + l[2] + "\r\n"; }, 0, ""},
      {"newest line without its line feed, which Open completes",
       [&](const Lines3& l) { return l[0] + "\n" + l[1] + "\n" + l[2]; }, 0, ""},
      {"members in another order", withLine2([](const std::string& l) {
         // Each search text starts with the comma before its member, so the two slices carry their
         // own commas and can trade places with the JSON still valid. The values stay the same;
         // only the byte order differs.
         const size_t ts = l.find(",\"tsEpochMs\":"), rec = l.find(",\"recordedEpochMs\":"),
                      actor = l.find(",\"actor\":");
         return l.substr(0, ts) + l.substr(rec, actor - rec) + l.substr(ts, rec - ts) +
                l.substr(actor);
       }),
       2, notOwn + " (first difference at byte"},
      {"an extra member", withLine2([](const std::string& l) {
         // Drops the closing brace, adds the member and closes the object again, so the line still
         // parses.
         return l.substr(0, l.size() - 1) + ",\"note\":\"added\"}";
       }),
       2, notOwn},
      {"extra white space",
       withLine2([](const std::string& l) { return replaceIn(l, "\"result\":", "\"result\": "); }),
       2, notOwn},
      {"a member name in other letter case",
       withLine2([](const std::string& l) { return replaceIn(l, "\"action\"", "\"Action\""); }), 2,
       notOwn},
      {"older line changed", [&](const Lines3& l) {
         // The longer search text ties the change to the action, as the target's id is not
         // followed by a "target" member. The line keeps its length and form, which leaves the
         // stored hash as the thing that disagrees.
         return join({replaceIn(l[0], "image.list\",\"target", "image.lisu\",\"target"), l[1], l[2]});
       },
       1, "does not match its own hash"},
      {"middle line removed", [](const Lines3& l) { return l[0] + "\n" + l[2] + "\n"; }, 2,
       "does not chain to the entry before it"},
      {"torn fragment after the newest line",
       [&](const Lines3& l) { return join(l) + l[2].substr(0, 70); }, 4,
       "unreadable and without a line feed", true},
      {"torn fragment of the only line",
       [&](const Lines3& l) { return l[0].substr(0, l[0].size() - 1); }, 1,
       "unreadable and without a line feed", true},
      {"cut line that still has its line feed",
       [&](const Lines3& l) { return l[0] + "\n" + l[1] + "\n" + l[2].substr(0, 70) + "\n"; }, 3,
       "unreadable: json: ", false},
      {"newest line changed and its line feed removed", [&](const Lines3& l) {
         // The line is still complete JSON, so the lost line feed alone does not make it count as
         // torn: damage must be both unreadable and unterminated for that.
         return l[0] + "\n" + l[1] + "\n" + replaceIn(l[2], "success", "failure");
       },
       3, "does not match its own hash", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's trail and torn copies as well; a leftover copy would fail the
    // check that none exists. Open creates the folder again.
    fs::remove_all(tmp_.Path());
    WriteEntries(3);
    const Lines3 good = Lines();
    ASSERT_EQ(good.size(), 3u);
    const std::string file = c.trail({good[0], good[1], good[2]});
    tmp_.Write("audit.jsonl", file);

    auto v = VerifyTrail(path_);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(v->BrokenLine, c.brokenLine) << v->Problem;
    EXPECT_NE(v->Problem.find(c.problem), std::string::npos) << v->Problem;
    EXPECT_EQ(v->Torn, c.torn);

    auto rec = Recover(path_, 1767225600000);  // 2026-01-01T00:00:00Z
    // Whole or damaged, a trail that is not torn must keep its exact bytes; only the returned
    // result differs between the two.
    if (!c.torn) {
      EXPECT_EQ(tmp_.Read("audit.jsonl"), file);
      EXPECT_TRUE(TornCopies().empty());
      if (c.brokenLine == 0) {
        ASSERT_TRUE(rec.has_value()) << rec.error().Message();
        EXPECT_FALSE(rec->Repaired);
      } else {
        ASSERT_FALSE(rec.has_value());
        EXPECT_EQ(rec.error().Message().find("audit: " + path_ + " line " +
                                             std::to_string(c.brokenLine)),
                  0u)
            << rec.error().Message();
        EXPECT_TRUE(rec.error().Message().ends_with(
            "; that is not what a crash leaves, so nothing was changed: the trail is left for a "
            "person to examine"))
            << rec.error().Message();
      }
      continue;
    }

    // The fragment is kept, the trail is what it was before the crash, and
    // the agent opens it and chains on.
    ASSERT_TRUE(rec.has_value()) << rec.error().Message();
    EXPECT_TRUE(rec->Repaired);
    EXPECT_EQ(rec->Line, c.brokenLine);
    EXPECT_EQ(rec->SavedTo, path_ + ".torn-20260101T000000Z");
    const size_t kept = static_cast<size_t>(v->BrokenOffset);
    EXPECT_EQ(tmp_.Read("audit.jsonl"), file.substr(0, kept));
    EXPECT_EQ(tmp_.Read("audit.jsonl.torn-20260101T000000Z"), file.substr(kept));
    EXPECT_EQ(rec->CutBytes, static_cast<int64_t>(file.size() - kept));
    EXPECT_EQ(rec->Entries, c.brokenLine - 1);
    EXPECT_EQ(fs::status(rec->SavedTo).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    auto s = Open(path_);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    Entry e = New("image.pull", "tool", "image.pull", ResultFailure);
    ASSERT_TRUE((*s)->Write(e).has_value());
    ASSERT_TRUE((*s)->Close().has_value());
    // With 3 entries left the new one must chain to good[2]. With none left there is no index to
    // look up, and the entry starts a chain with an empty previous hash.
    const std::string newest = rec->Entries == 0 ? "" : ParseEntry(good[rec->Entries - 1])->EntryHash;
    EXPECT_EQ(e.PrevEntryHash, newest);
    v = VerifyTrail(path_);
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->Whole()) << v->BrokenLine << ": " << v->Problem;
    EXPECT_EQ(v->Entries, rec->Entries + 1);
  }
}

// The anchor is the middle entry's hash, so comparing it with just the two ends of the chain would
// not find it. NewestEntry must then agree with the whole-trail check about the newest entry.
TEST_F(Operator, VerificationNamesTheEndsOfTheChain) {
  WriteEntries(3);
  const auto lines = Lines();
  auto first = ParseEntry(lines[0]), newest = ParseEntry(lines[2]);
  ASSERT_TRUE(first && newest);

  VerifyOptions opts;
  opts.Anchor = ParseEntry(lines[1])->EntryHash;
  auto v = VerifyTrail(path_, opts);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->Lines, 3);
  EXPECT_EQ(v->FirstID, first->ID);
  EXPECT_EQ(v->FirstHash, first->EntryHash);
  EXPECT_EQ(v->NewestID, newest->ID);
  EXPECT_EQ(v->NewestHash, newest->EntryHash);
  EXPECT_TRUE(v->AnchorFound);

  auto head = NewestEntry(path_);
  ASSERT_TRUE(head.has_value()) << head.error().Message();
  EXPECT_EQ(head->ID, newest->ID);
  EXPECT_EQ(head->TS, newest->TS);
  EXPECT_EQ(head->Hash, newest->EntryHash);
}

TEST_F(Operator, RecoverWaitsForTheAgentToStop) {
  WriteEntries(1);
  {
    // Held until the inner block ends, which releases the trail without a call to Close. The steps
    // after the block rely on that, as they open the same path.
    auto agent = Open(path_);
    ASSERT_TRUE(agent.has_value());
    const std::string before = tmp_.Read("audit.jsonl");
    auto rec = Recover(path_, 1767225600000);
    ASSERT_FALSE(rec.has_value());
    EXPECT_TRUE(rec.error().Message().starts_with(
        "audit: " + path_ + " is locked, most likely by a running agent; stop it first: "))
        << rec.error().Message();
    EXPECT_EQ(rec.error().Code(), std::errc::operation_would_block);
    EXPECT_EQ(tmp_.Read("audit.jsonl"), before);
  }

  // After a crash the agent refuses to start until the operator recovers.
  tmp_.Write("audit.jsonl", tmp_.Read("audit.jsonl") + "{\"id\":\"01");
  // The refused Open must not keep its lock, or the Recover that follows would report a running
  // agent instead of repairing the line.
  auto refused = Open(path_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("is unreadable"), std::string::npos);
  auto rec = Recover(path_, 1767225600000);
  ASSERT_TRUE(rec.has_value()) << rec.error().Message();
  EXPECT_TRUE(rec->Repaired);
  EXPECT_TRUE(Open(path_).has_value());

  // A trail that does not exist is an error the caller can tell apart, not a whole trail with
  // nothing to repair.
  rec = Recover(tmp_.File("absent.jsonl"), 1767225600000);
  ASSERT_FALSE(rec.has_value());
  EXPECT_TRUE(IsNotExist(rec.error()));
}

}  // namespace
}  // namespace quillfen::audit

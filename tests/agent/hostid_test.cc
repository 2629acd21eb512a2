/*
 * Checks how an agent derives a stable id for the machine or jail it runs on, and the helpers
 * beneath that: the filter for unusable ids, the agent id joiner, the instance id maker and the
 * child process runner. The detection tests swap the id file and the two kernel readers through
 * hooks(), so no real sysctl answer decides the outcome. Outside a jail the order is file, kernel,
 * then a hash of the host name; inside one, the kernel value and jail name are hashed together.
 * Expected hashes are literals because a changed derivation would give existing hosts new ids.
 */
#include "agent/hostid.h"

#include <gtest/gtest.h>

#include "agent/internal.h"
#include "base/netaddr.h"
#include "fixture.h"
#include "types/types.h"

namespace quillfen::agent {
namespace {

// A value is refused when blank, on the placeholder list, or all f after its first group. So
// 12ab34cd-FFFF-... fails whatever its first group holds, while
// 6f1c2a9e-ffff-ffff-ffff-fffffffffffe passes because its last digit is e.
TEST(UsableHostID, RejectsPlaceholdersAndTheAllFSuffix) {
  struct Case {
    std::string_view value;
    bool usable;
  };
  const Case cases[] = {
      {"", false},
      {"  \n", false},
      {"00000000-0000-0000-0000-000000000000", false},
      {"00020003-0004-0005-0006-000700080009", false},
      {"03000200-0400-0500-0006-000700080009", false},
      {"07090201-0103-0301-0807-060504030201", false},
      {"11111111-1111-1111-1111-111111111111", false},
      {"11111111-2222-3333-4444-555555555555", false},
      {"12345678-1234-5678-90ab-cddeefaabbcc", false},
      {"4c4c4544-0000-2010-8020-80c04f202020", false},
      {"58585858-5858-5858-5858-585858585858", false},
      {"890e2d14-cacd-45d1-ae66-bc80e8bfeb0f", false},
      {"8e275844-178f-44a8-aceb-a7d7e5178c63", false},
      {"dc698397-fa54-4cf2-82c8-b1b5307a6a7f", false},
      {"fefefefe-fefe-fefe-fefe-fefefefefefe", false},
      {"01010101-0101-0101-0101-010101010101", false},
      {"  4C4C4544-0000-2010-8020-80C04F202020\n", false},  // compared trimmed, lower-cased
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", false},
      {"12ab34cd-FFFF-ffff-ffff-FFFFFFFFFFFF", false},     // any first group
      {"6f1c2a9e-1111-4a2b-9c3d-0123456789ab", true},
      {"6f1c2a9e-ffff-ffff-ffff-fffffffffffe", true},      // suffix must be all f
      {"not-a-uuid-at-all", true},                         // nothing else is checked
  };
  for (const Case& c : cases) {
    // All rows share one EXPECT line, so the trace tells which value failed.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(usableHostID(c.value), c.usable);
  }
}

// System and instance are trimmed, then replaced by an unknown- name if blank. The service gets
// neither step, so an empty one leaves two adjacent slashes, as in sys//inst.
TEST(BuildAgentID, JoinsAndFillsBlanks) {
  struct Case {
    std::string_view system, service, instance, want;
  };
  const Case cases[] = {
      {"sys", "oci", "inst", "sys/oci/inst"},
      {"  ", "oci", "", "unknown-system/oci/unknown-instance"},
      {" sys\n", "", " inst ", "sys//inst"},
      {"sys", " oci ", "inst", "sys/ oci /inst"},  // the service is used as given
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildAgentID(c.system, c.service, c.instance), c.want);
  }
}

// Two ids made back to back must differ, even if the clock has not moved between the calls.
TEST(NewInstanceID, IsTimeOrderedAndFresh) {
  const std::string a = NewInstanceID();
  const std::string b = NewInstanceID();
  EXPECT_TRUE(types::ValidID(a)) << a;
  EXPECT_EQ(a.size(), 28u);
  EXPECT_NE(a, b);
}

TEST(RunProgram, UsesOnlyStandardOutputAndReportsFailures) {
  auto out = runProgram("/bin/echo", {"-n", "hello world"});
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, "hello world");

  // Arguments reach the program as they are: no shell interprets them.
  out = runProgram("/bin/echo", {"$(id)", ";", "*"});
  ASSERT_TRUE(out.has_value());
  // The trailing newline is kept: output is returned untrimmed, so callers have to trim it before
  // comparing.
  EXPECT_EQ(*out, "$(id) ; *\n");

  // Standard error is not part of the result.
  out = runProgram("/bin/ls", {"/nonexistent-quillfen"});
  // GNU ls exits with 2 when an operand does not exist. The message holds the command line and the
  // status, not what ls printed.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "agent: /bin/ls /nonexistent-quillfen: exit status 2");

  // With no arguments, the path is followed directly by the colon, with no stray space.
  out = runProgram("/bin/false", {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "agent: /bin/false: exit status 1");

  // A program that cannot be started must stay distinguishable from one that ran and failed, so
  // the error has to keep its not-found cause.
  out = runProgram("/nonexistent/sysctl", {"-n", "kern.hostuuid"});
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(IsNotExist(out.error())) << out.error().Message();
}

TEST(RunProgram, TheChildSeesOnlyAFixedPath) {
  // Copied into a string because the pointer from getenv may not survive the setenv below.
  const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "";
  setenv("QUILLFEN_AGENT_TOKEN", "agent-secret", 1);
  setenv("QUILLFEN_DEV_TOKEN", "dev-secret", 1);
  setenv("PATH", "/tmp/quillfen-evil:/usr/bin", 1);
  auto out = runProgram("/usr/bin/env", {});
  // The environment is restored before the first ASSERT, which returns from the test on failure
  // and would otherwise leave the changed PATH and tokens to later tests in this process.
  unsetenv("QUILLFEN_AGENT_TOKEN");
  unsetenv("QUILLFEN_DEV_TOKEN");
  setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  // env prints everything it was given, so one exact line shows that neither the tokens nor the
  // parent's PATH got through.
  EXPECT_EQ(*out, "PATH=/sbin:/bin:/usr/sbin:/usr/bin\n");
}

// Runs DetectHostID against scripted kernel answers. The counters live in the fixture so that a
// test can check how many reads a detection made, as well as its result.
class DetectHostIDTest : public HooksTest {
 protected:
  // Kernel readers that count their calls: a detection starts at most two children.
  void SetKernel(Result<std::string> hostUUID, Result<std::string> jailed) {
    // The answer is captured by value because the lambda runs after SetKernel has returned and its
    // parameters are gone.
    hooks().readHostUUID = [this, hostUUID] {
      ++uuidReads;
      return hostUUID;
    };
    hooks().readJailed = [this, jailed] {
      ++jailedReads;
      return jailed;
    };
  }
  // SetKernel does not zero these, so a test that detects more than once must reset them itself.
  int uuidReads = 0;
  int jailedReads = 0;
};

const Result<std::string> noProgram = Fail("agent: /sbin/sysctl: no such file or directory");
// Carries the newline that runProgram would leave on the output.
const Result<std::string> notJailed = std::string("0\n");

// The jail flag is read once in every row, even when the file wins, because a jail must not use
// the file. The UUID is read only after the file gives nothing usable, hence 0 reads in the first
// row. An accepted id is trimmed but keeps its case.
TEST_F(DetectHostIDTest, PrefersFileThenKernelThenHostName) {
  const std::string kernel = "6F1C2A9E-1111-4A2B-9C3D-0123456789AB";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    Result<std::string> hostUUID;
    std::string want;
    int wantUUIDReads;
  };
  const Case cases[] = {
      {"file trimmed, case kept", "  ABCDEF01-2345-6789-ABCD-EF0123456789\n", kernel,
       "ABCDEF01-2345-6789-ABCD-EF0123456789", 0},
      {"placeholder in file, kernel next", "4C4C4544-0000-2010-8020-80C04F202020\n", kernel + "\n",
       kernel, 1},
      {"all-f file, kernel next", "ffffffff-ffff-ffff-ffff-ffffffffffff", kernel, kernel, 1},
      {"all-f suffix in file", "0badf00d-ffff-ffff-ffff-ffffffffffff\n", kernel, kernel, 1},
      {"empty file", "", kernel, kernel, 1},
      {"no file, kernel", std::nullopt, " " + kernel + " ", kernel, 1},
      {"no file, kernel all zero", std::nullopt,
       std::string("00000000-0000-0000-0000-000000000000\n"), "host-fffbaaf4ab9d1101", 1},
      {"no file, kernel placeholder", std::nullopt,
       std::string("03000200-0400-0500-0006-000700080009"), "host-fffbaaf4ab9d1101", 1},
      {"no file, no sysctl", std::nullopt, noProgram, "host-fffbaaf4ab9d1101", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uuidReads = jailedReads = 0;
    hooks().hostIDFile = c.file ? dir.Write("hostid", *c.file) : dir.File("missing");
    SetKernel(c.hostUUID, notJailed);
    EXPECT_EQ(DetectHostID("buildbox"), c.want);
    EXPECT_EQ(jailedReads, 1);
    EXPECT_EQ(uuidReads, c.wantUUIDReads);
  }
  // Falling back to the host name is silent, unlike the placeholder case in a jail.
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(DetectHostIDTest, HostNameHashIsStableAndFallsBackToSystemName) {
  hooks().hostIDFile = dir.File("missing");
  SetKernel(noProgram, noProgram);
  // SHA-256("quillfen-host:buildbox"), first 8 bytes.
  EXPECT_EQ(DetectHostID("buildbox"), "host-fffbaaf4ab9d1101");
  EXPECT_EQ(DetectHostID("buildbox"), DetectHostID("buildbox"));
  EXPECT_NE(DetectHostID("buildbox"), DetectHostID("buildbox2"));
  auto system = SystemHostname();
  ASSERT_TRUE(system.has_value());
  // An empty host name makes detection ask the system for one, so both calls must hash the same
  // text.
  EXPECT_EQ(DetectHostID(""), DetectHostID(*system));
}

// The file holds a usable id here, so a result built from it would show that the jail check came
// too late. Both kernel answers are trimmed first: " 1\n" counts as 1, and the UUID's newline is
// not hashed.
TEST_F(DetectHostIDTest, JailHashesParentUUIDWithJailName) {
  hooks().hostIDFile = dir.Write("hostid", "abcdef01-2345-6789-abcd-ef0123456789\n");  // ignored
  SetKernel(std::string("6f1c2a9e-1111-4a2b-9c3d-0123456789ab\n"), std::string(" 1\n"));
  // SHA-256("quillfen-jail:6f1c2a9e-1111-4a2b-9c3d-0123456789ab:web01"), first 8 bytes.
  EXPECT_EQ(DetectHostID("web01"), "jail-15f15e8349017183");
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_EQ(jailedReads, 1);
  EXPECT_EQ(uuidReads, 1);
}

TEST_F(DetectHostIDTest, JailWithPlaceholderParentWarnsAndHashesEmptyParent) {
  hooks().hostIDFile = dir.File("missing");
  SetKernel(std::string("00000000-0000-0000-0000-000000000000\n"), std::string("1"));
  // SHA-256("quillfen-jail::web01"): the all-zero UUID reads as empty.
  EXPECT_EQ(DetectHostID("web01"), "jail-38c3c4d17983ce65");
  ASSERT_EQ(logs.Messages().size(), 1u);
  EXPECT_EQ(logs.Messages()[0],
            "agent: WARNING parent kern.hostuuid \"\" is unset or a known-duplicate value, so "
            "this jail's systemId may not be distinct per host. Jails with the same name on "
            "different hosts can collide. Set hostId in the agent config. (hostname=\"web01\")");

  // A named placeholder is quoted as found, and still used.
  logs.Clear();
  // Without the Clear above, the earlier warning would still be held and the count below would be
  // 2.
  SetKernel(std::string("11111111-1111-1111-1111-111111111111"), std::string("1"));
  EXPECT_EQ(DetectHostID("web01").substr(0, 5), "jail-");
  ASSERT_EQ(logs.Messages().size(), 1u);
  EXPECT_NE(logs.Messages()[0].find("kern.hostuuid \"11111111-1111-1111-1111-111111111111\""),
            std::string::npos);
}

// The trimmed flag is compared whole: "10" guards against a prefix match and "yes" against a
// looser reading of true.
TEST_F(DetectHostIDTest, JailedFlagMustBeExactlyOne) {
  hooks().hostIDFile = dir.File("missing");
  for (const char* flag : {"0", "", "10", "yes"}) {
    SCOPED_TRACE(flag);
    SetKernel(noProgram, std::string(flag));
    EXPECT_EQ(DetectHostID("buildbox"), "host-fffbaaf4ab9d1101");
  }
  SetKernel(noProgram, noProgram);  // a failing reader means not jailed
  EXPECT_EQ(DetectHostID("buildbox"), "host-fffbaaf4ab9d1101");
}

}  // namespace
}  // namespace quillfen::agent

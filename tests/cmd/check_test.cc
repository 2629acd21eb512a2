// -check on the built binary: for each configuration of a table it must come
// to the verdict a real start of the same configuration comes to, with the
// same message, while binding, locking and creating nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "agent_process.h"
#include "testing/tempdir.h"
#include "testing/test_certs.h"

namespace quillfen::cmdtest {
namespace {

// Stops before the port, because configurations listen on port 0 and the number differs from run
// to run. Seeing it means that the start got through its checks and bound the address.
const std::string listeningLine = "mcp: listening on 127.0.0.1:";

// lastEntry is the newest log entry on standard error without its time
// stamp; an entry may go on over several lines.
std::string lastEntry(const std::string& err) {
  // A stamp counts only at the start of the text or after a newline, so a date in the middle of a
  // message does not begin a new entry.
  static const std::regex stamp(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  std::string last;
  // Each match overwrites `last` with everything after its stamp, so the final one wins. For two
  // entries "A\n  more\n" and "B\n" the result is "B\n"; were A the newest, its second line would
  // be kept too. Without a stamp the result is empty.
  for (std::sregex_iterator it(err.begin(), err.end(), stamp), end; it != end; ++it)
    last = err.substr(static_cast<size_t>(it->position() + it->length()));
  return last;
}

class Check : public ::testing::Test {
 protected:
  // config writes a configuration with the given "mcp" members after listen.
  std::string config(const std::string& name, const std::string& listen,
                     const std::string& members, const std::string& top = "") {
    // `members` goes inside the mcp object and `top` after it, beside mcp. Either must be empty or
    // begin with a comma, or the file is not valid JSON.
    return tmp_.Write(name + ".json", R"({"mcp":{"listen":")" + listen + "\"" + members + "}" +
                                          top + "}");
  }
  // Returns a fragment with its leading comma, ready to be passed as `members` or joined with more
  // of them.
  std::string trail(const std::string& path) { return R"(,"auditTrail":")" + path + "\""; }

  testenv::TempDir tmp_{"quillfen-check"};
  // Initialised from tmp_, so it must stay below it.
  const std::string dir_ = tmp_.Str();
};

// Each row is run twice on the same file and environment, once with -check and once as a real
// start, and the two must agree. A row that serves is stopped with SIGTERM; any other must fail
// both ways with the same last log entry.
TEST_F(Check, AgreesWithAStartOnEveryConfiguration) {
  const auto& certs = testcerts::Get();
  const std::string tls = R"(,"tlsCert":")" + certs.serverCert + R"(","tlsKey":")" +
                          certs.serverKey + "\"";
  // One log entry over several lines. This is why lastEntry keeps everything after the stamp
  // instead of only the last line.
  const std::string refusal =
      "mcp: refusing to listen on 0.0.0.0:0 without TLS.\n"
      "  This address is reachable from the network, and authentication is a bearer\n"
      "  token sent in a header -- without TLS every request puts that credential on\n"
      "  the wire in cleartext, and these agents can act on the host.\n"
      "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
      "  key so the listener is HTTPS. There is deliberately no option to do neither.\n";
  // Ends every audit trail failure in the table, including the newline that closes the log entry.
  const std::string offHint = " (set mcp.auditTrail to \"off\" to run without one)\n";

  // Trails in every state a start meets.
  const std::string shortKey = tmp_.Write("shortkey/audit.jsonl", "");
  // The key lies beside the trail under the same name plus ".key". Its five characters are the "5
  // bytes" in the expected message.
  tmp_.Write("shortkey/audit.jsonl.key", "12345");
  // The entry is a complete line of valid JSON, so it can be read, but "00" is not its hash. The
  // failure must therefore be the hash mismatch, which names the entry by its id, 01J0.
  const std::string tampered = tmp_.Write(
      "tampered/audit.jsonl",
      R"({"id":"01J0","tsEpochMs":1,"prevEntryHash":"","entryHash":"00"})" "\n");
  // A regular file standing where the "audit folder under a file" row needs a directory, so making
  // the folder below it fails.
  const std::string notAFolder = tmp_.Write("plainfile", "x");

  struct Case {
    std::string name, config;
    std::vector<std::string> env;
    bool serves;
    std::string want;  // the message both must end with; empty for one that serves
  };
  const std::vector<std::string> dev{"QUILLFEN_DEV_TOKEN=d"};
  // The config calls run while the table is built, so every file is written before the first agent
  // starts. Each row uses its own name to keep the files apart.
  const Case cases[] = {
      {"plain loopback, a trail still to be made",
       config("fresh", "127.0.0.1:0", trail(dir_ + "/new/sub/audit.jsonl")), dev, true},
      {"TLS with client certificates from the environment",
       config("mtls", "127.0.0.1:0", tls + R"(,"auditTrail":"off")"),
       {"QUILLFEN_DEV_TOKEN=d", "QUILLFEN_TLS_CLIENT_CA=" + certs.caCert}, true},
      {"no token anywhere", config("notoken", "127.0.0.1:0", R"(,"auditTrail":"off")"), {}, false,
       "auth.token / auth.tokenFile / QUILLFEN_AGENT_TOKEN required\n"},
      {"token file missing",
       config("tokenfile", "127.0.0.1:0", R"(,"auditTrail":"off")",
              R"(,"auth":{"tokenFile":")" + dir_ + R"(/absent-token"})"),
       {}, false, "open " + dir_ + "/absent-token: no such file or directory\n"},
      {"plain HTTP off loopback", config("wide", "0.0.0.0:0", R"(,"auditTrail":"off")"), dev,
       false, refusal},
      {"unreadable certificate",
       config("nocert", "127.0.0.1:0",
              R"(,"tlsCert":")" + dir_ + R"(/none.pem","tlsKey":")" + dir_ +
                  R"(/none.key","auditTrail":"off")"),
       dev, false,
       "mcp: TLS certificate " + dir_ + "/none.pem: open " + dir_ +
           "/none.pem: no such file or directory\n"},
      {"client certificates without TLS",
       config("catls", "127.0.0.1:0", R"(,"clientCAFile":")" + certs.caCert + R"(","auditTrail":"off")"),
       dev, false,
       "client certificates need TLS: mcp.clientCAFile / QUILLFEN_TLS_CLIENT_CA is set, but "
       "mcp.tlsCert and mcp.tlsKey (or QUILLFEN_TLS_CERT and QUILLFEN_TLS_KEY) are not\n"},
      {"client CA file without a certificate",
       config("cakey", "127.0.0.1:0",
              tls + R"(,"clientCAFile":")" + certs.keyOnly + R"(","auditTrail":"off")"),
       dev, false, "mcp: client CA " + certs.keyOnly + " contains no PEM certificates\n"},
      {"audit key of the wrong size", config("shortkey", "127.0.0.1:0", trail(shortKey)), dev, false,
       "audit trail " + shortKey + ": audit: " + shortKey +
           ".key is 5 bytes, expected 32; refusing to rekey the trail" + offHint},
      {"audit trail whose last entry was changed",
       config("tampered", "127.0.0.1:0", trail(tampered)), dev, false,
       "audit trail " + tampered + ": audit: last entry in " + tampered +
           " (01J0) does not match its own hash; the trail was modified" + offHint},
      {"audit folder under a file",
       config("underfile", "127.0.0.1:0", trail(notAFolder + "/sub/audit.jsonl")), dev, false,
       "audit trail " + notAFolder + "/sub/audit.jsonl: mkdir " + notAFolder +
           ": not a directory" + offHint},
      {"stream path that is not a path",
       config("stream", "127.0.0.1:0", R"(,"streamPath":"mcp","auditTrail":"off")"), dev, false,
       "mcp: streamPath \"mcp\" must begin with /\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // -check has to run first. The start creates the missing trail of the first row, and a check
    // after it would meet an existing trail instead of one still to be made.
    const Ended checked = RunAgent({"-check", "-config", c.config}, c.env);
    AgentProcess started({"-config", c.config}, c.env);
    if (c.serves) {
      // If this fails the test returns at once, and the destructor of `started` kills the process.
      ASSERT_TRUE(started.WaitForErr(listeningLine)) << started.Err();
      EXPECT_EQ(checked.exitCode, 0) << checked.err;
      // Only the opening line is compared here; the rest of the summary has its own test below.
      EXPECT_EQ(checked.out.rfind("configuration OK\n", 0), 0u) << checked.out;
      started.Signal(SIGTERM);
      EXPECT_EQ(started.Wait().exitCode, 0);
      continue;
    }
    // A start that wrongly serves does not hang the test: Wait kills it after its default deadline
    // of ten seconds, and the exit code check then fails.
    const Ended e = started.Wait();
    EXPECT_EQ(e.exitCode, 1) << e.err;
    EXPECT_EQ(checked.exitCode, 1) << checked.err;
    EXPECT_EQ(checked.out, "");
    // Compared with each other first and with the table next, so a failure shows whether the check
    // and the start disagree or both have changed their wording.
    EXPECT_EQ(lastEntry(checked.err), lastEntry(e.err));
    EXPECT_EQ(lastEntry(checked.err), c.want);
  }
}

TEST_F(Check, SummarySaysWhatAStartWouldUseAndCreatesNothing) {
  const auto& certs = testcerts::Get();
  // Two folder levels are missing, new and new/sub. Looking for the upper one at the end of this
  // run is enough to show that neither was made.
  const std::string trailPath = dir_ + "/new/sub/audit.jsonl";
  const std::string path =
      config("fresh", "127.0.0.1:0", trail(trailPath) + R"(,"readOnly":true)");
  const Ended e = RunAgent({"-check", "-config", path}, {"QUILLFEN_AGENT_TOKEN=a"});
  EXPECT_EQ(e.exitCode, 0) << e.err;
  // The whole output is compared, so a line added to the summary, dropped from it or moved fails
  // here. The token line names where the token came from and does not show its value.
  EXPECT_EQ(e.out, "configuration OK\n"
                   "config: " + path + "\n"
                   "token: QUILLFEN_AGENT_TOKEN\n"
                   "listen: 127.0.0.1:0 (http)\n"
                   "client certificates: not required\n"
                   "audit trail: " + trailPath + "\n"
                   "read-only: yes\n"
                   "jail parent: \"oci\" missing; the first container.create makes it "
                   "(children.max 256)\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/new"));

  const std::string off = config("off", "127.0.0.1:0", R"(,"auditTrail":"off")");
  // The configuration names no certificates. The pair from the environment alone turns the listen
  // line from http to https, and the CA file makes client certificates required.
  const Ended tls = RunAgent({"-check", "-config", off},
                             {"QUILLFEN_DEV_TOKEN=d", "QUILLFEN_TLS_CERT=" + certs.serverCert,
                              "QUILLFEN_TLS_KEY=" + certs.serverKey,
                              "QUILLFEN_TLS_CLIENT_CA=" + certs.caCert});
  EXPECT_EQ(tls.exitCode, 0) << tls.err;
  EXPECT_EQ(tls.out, "configuration OK\n"
                     "config: " + off + "\n"
                     "token: DevToken (not for production)\n"
                     "listen: 127.0.0.1:0 (https)\n"
                     "client certificates: required, issued by " + certs.caCert + "\n"
                     "audit trail: off\n"
                     "read-only: no\n"
                     "jail parent: \"oci\" missing; the first container.create makes it "
                     "(children.max 256)\n");
  // the warnings a start gives are given too
  EXPECT_NE(tls.err.find("agentsvc: WARNING auditing is DISABLED by configuration\n"),
            std::string::npos);
}

// The parent jail of the containers, in the summary and in a start's log:
// here, with the parent only required and not there.
TEST_F(Check, ReportsTheParentJailAsAStartDoes) {
  // The jail section is passed as `top` because it sits beside mcp. Its 32 must come back as
  // children.max=32 in the command the report suggests.
  const std::string path = config("require", "127.0.0.1:0", R"(,"auditTrail":"off")",
                                  R"(,"jail":{"createParent":false,"parentChildrenMax":32})");
  // Shared by both outputs, which differ only in what stands before it: "jail parent: " in the
  // summary and "agentsvc: WARNING jail parent " in the log.
  const std::string report =
      "\"oci\" missing, and jail.createParent is false: container.create fails until it is "
      "made by hand: jail -c name=oci persist children.max=32 path=/";
  const Ended checked = RunAgent({"-check", "-config", path}, {"QUILLFEN_DEV_TOKEN=d"});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  // The newline in front ties the text to the start of a line in the summary.
  EXPECT_NE(checked.out.find("\njail parent: " + report + "\n"), std::string::npos) << checked.out;

  AgentProcess started({"-config", path}, {"QUILLFEN_DEV_TOKEN=d"});
  ASSERT_TRUE(started.WaitForErr(listeningLine)) << started.Err();
  // Err() holds just what WaitForErr has read so far, so this also requires the warning to be
  // logged no later than about the time of the listening line.
  EXPECT_NE(started.Err().find(" agentsvc: WARNING jail parent " + report + "\n"), std::string::npos)
      << started.Err();
  started.Signal(SIGTERM);
  EXPECT_EQ(started.Wait().exitCode, 0);
}

// heldPort keeps a loopback port bound and listening for the life of the test.
struct heldPort {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int port = 0;
  heldPort() {
    // The zeroed address leaves the port at 0, which lets the kernel pick a free one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The steps run in order and stop at the first failure. getsockname then overwrites `a` with
    // the bound address, and that is where the chosen port is read from.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "cannot hold a loopback port";
    // Converted from network byte order, since the number is written into a configuration as
    // decimal text.
    port = ntohs(a.sin_port);
  }
  ~heldPort() { close(fd); }
};

TEST_F(Check, BindsAndLocksNothingSoItRunsBesideARunningAgent) {
  const std::string trailPath = dir_ + "/audit.jsonl";
  const std::string running = config("running", "127.0.0.1:0", trail(trailPath));
  AgentProcess agent({"-config", running}, {"QUILLFEN_DEV_TOKEN=d"});
  // The check must not run before this line appears: until the agent is up, the trail might not be
  // locked yet and the test would prove nothing.
  ASSERT_TRUE(agent.WaitForErr(listeningLine)) << agent.Err();

  // The trail is locked by the running agent and the port is taken.
  heldPort held;
  // Same trail as the running agent but the port of `held`, so a check that tried to lock the one
  // or bind the other would fail.
  const std::string busy = config("busy", "127.0.0.1:" + std::to_string(held.port), trail(trailPath));
  const Ended e = RunAgent({"-check", "-config", busy}, {"QUILLFEN_DEV_TOKEN=d"});
  EXPECT_EQ(e.exitCode, 0) << e.err;

  agent.Signal(SIGTERM);
  // A clean exit shows that the running agent was not disturbed by the check on its trail.
  EXPECT_EQ(agent.Wait().exitCode, 0);
}

}  // namespace
}  // namespace quillfen::cmdtest

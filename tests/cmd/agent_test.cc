// The agent binary as a user starts it: flags, exit statuses, start-up
// failure messages and the signal behaviour.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent_process.h"
#include "testing/tempdir.h"

namespace quillfen::cmdtest {
namespace {

// The help and bad-flag tests look up each string on its own in standard error, so their order and
// the spacing between them are not checked.
constexpr const char* usageLines[] = {"-check", "check the configuration and exit",
                                      "-config string", "path to JSON config", "-version",
                                      "print the version and exit"};
const std::string tokenRequired = "auth.token / auth.tokenFile / QUILLFEN_AGENT_TOKEN required";
// Expected whenever exactly one of the two variables is set, whichever it is and even if the
// configuration file holds a whole pair.
const std::string tlsHalf =
    "QUILLFEN_TLS_CERT and QUILLFEN_TLS_KEY must be set together; only one was given, and half a "
    "TLS configuration is not TLS";
const std::string devTokenLine = "agentsvc: using DevToken (not for production)";
// Besides being checked, this line is the cue the tests wait for before they send a signal, so the
// agent must already be handling signals when it logs it.
const std::string auditOffLine = "agentsvc: WARNING auditing is DISABLED by configuration";
// OneSignalShutsDownInOrder puts this text into a regular expression unescaped, so it has to stay
// free of characters with a meaning there.
const std::string shutdownLine = "agentsvc: signal, shutting down agentId=";

// A start-up failure is one log line: time stamp, blank, message.
void expectFailureLine(const Ended& e, const std::string& message) {
  EXPECT_EQ(e.exitCode, 1) << e.err;
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");
  std::smatch m;
  // Searching from size - 2 steps over the final newline: in "a\nb\n" the search starts at index
  // 2, finds the newline at 1 and yields "b\n". With a single line rfind gives npos, and npos + 1
  // wraps to 0, so the whole text is taken. Empty output yields an empty string, which the match
  // below rejects.
  const std::string last = e.err.substr(e.err.rfind('\n', e.err.size() - 2) + 1);
  // The match must cover the whole line, and its results point into `last`, which is why that is a
  // named variable. A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_TRUE(std::regex_match(last, m, line)) << e.err;
  EXPECT_EQ(m[1].str(), message);
}

class Agent : public ::testing::Test {
 protected:
  // config writes a configuration file; the listener is kept off the fixed
  // port so tests never collide with a running agent.
  std::string config(const std::string& members, const std::string& name = "agent.json") {
    return tmp_.Write(name, R"({"mcp":{"listen":"127.0.0.1:0")" + members + "}}");
  }

  // Must be declared before dir_, which is initialised from it.
  testenv::TempDir tmp_{"quillfen-cmd"};
  const std::string dir_ = tmp_.Str();
};

TEST_F(Agent, VersionPrintsOnlyTheVersionAndReadsNothing) {
  // A configuration that cannot be read and a half TLS pair would both fail
  // start-up: -version must not look at either.
  const std::vector<std::string> env{"QUILLFEN_TLS_KEY=key.pem"};
  // The first element spells out its type because the type of the list is deduced from it; the
  // bare braces after it are then converted.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-version"}, {"--version"}, {"-version=true"},
        {"-config", dir_, "-version"}, {"-version", "-config=" + dir_}}) {
    SCOPED_TRACE(args[0]);
    const Ended e = RunAgent(args, env);
    EXPECT_EQ(e.exitCode, 0);
    EXPECT_EQ(e.out, QUILLFEN_VERSION "\n");
    EXPECT_EQ(e.err, "");
  }
  // Pins the version the build passes in, so this literal has to change together with that
  // definition.
  EXPECT_STREQ(QUILLFEN_VERSION, "0.2.20261001.1");
}

TEST_F(Agent, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"-h", "-help", "--help", "--h"}) {
    SCOPED_TRACE(flag);
    // The undefined -x after the help flag must not matter: help ends parsing at once with status
    // 0. -version does not, as {"-version", "-x"} in the next test exits with 2.
    const Ended e = RunAgent({flag, "-x"}, {});
    EXPECT_EQ(e.exitCode, 0);
    for (const char* line : usageLines) EXPECT_NE(e.err.find(line), std::string::npos) << e.err;
  }
}

TEST_F(Agent, CommandLineErrorsExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages name a flag with one dash and without its value, so --nope=1 is reported as -nope. In
  // the -check row "1" is accepted as a boolean, and only the later "no" is refused.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-version", "-x"}, "flag provided but not defined: -x"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, R"(invalid boolean value "maybe" for -version: parse error)"},
      {{"-check=1", "-check=no"}, R"(invalid boolean value "no" for -check: parse error)"},
      {{"---config=x"}, "bad flag syntax: ---config=x"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Ended e = RunAgent(c.args, {"QUILLFEN_DEV_TOKEN=t"});
    EXPECT_EQ(e.exitCode, 2);
    EXPECT_EQ(e.out, "");
    // rfind with position 0 can match only at the start, so this is a prefix test: the message
    // comes first and, unlike a start-up failure, carries no time stamp.
    EXPECT_EQ(e.err.rfind(c.message + "\n", 0), 0u) << e.err;
    for (const char* line : usageLines) EXPECT_NE(e.err.find(line), std::string::npos);
  }
}

// Covers a plain word, the "--" terminator and a lone "-", each of which ends parsing. In the last
// row the absent configuration file is no error either, so the token check is still the one that
// fails.
TEST_F(Agent, ParsingStopsAtTheFirstNonFlag) {
  // What follows is ignored, so no version is printed and no bad flag is
  // reported: start-up goes on and fails for want of a token.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"serve", "-version"}, {"--", "-version"}, {"-", "-x"},
        {"-config", dir_ + "/absent.json", "extra", "-nope"}}) {
    SCOPED_TRACE(args[0]);
    const Ended e = RunAgent(args, {});
    EXPECT_EQ(e.out, "");
    expectFailureLine(e, tokenRequired);
  }
}

TEST_F(Agent, StartupFailuresExitOneWithTheirMessage) {
  struct Case {
    std::string name;
    std::vector<std::string> args, env;
    std::string message;
  };
  const std::string both = config(R"(,"tlsCert":"c.pem","tlsKey":"k.pem")", "tls.json");
  const std::string relative = config(R"(,"auditTrail":"audit.jsonl")", "relative.json");
  // The raw string holds a backslash and a t, which JSON decodes to a tab. The expected message
  // shows the value without its outer blanks and with the tab escaped again.
  const std::string control = config(R"(,"auditTrail":" rel\ttrail ")", "control.json");
  const std::string halfPair =
      config(R"(,"tlsCert":"c.pem","auditTrail":"audit.jsonl")", "halfpair.json");
  const std::string garbage = dir_ + "/garbage.json";
  // The temporary stream is closed at the end of this statement, so the text is on file before an
  // agent reads it.
  std::ofstream(garbage) << "{\"mcp\":";
  const std::string wrongType = dir_ + "/wrong.json";
  std::ofstream(wrongType) << R"({"listenPort":"9743"})";
  const Case cases[] = {
      {"no token anywhere", {}, {}, tokenRequired},
      {"only the TLS key", {"-config", both}, {"QUILLFEN_DEV_TOKEN=t", "QUILLFEN_TLS_KEY=k"},
       tlsHalf},
      {"only the TLS certificate", {}, {"QUILLFEN_AGENT_TOKEN=t", "QUILLFEN_TLS_CERT=c"}, tlsHalf},
      {"relative audit trail", {"-config", relative}, {"QUILLFEN_AGENT_TOKEN=t"},
       R"(mcp.auditTrail "audit.jsonl" is neither an absolute path nor a way of saying off)"},
      // Both variables replace the configured pair, half or not, so start-up
      // passes the TLS check and stops at the audit trail.
      {"both TLS variables", {"-config", halfPair},
       {"QUILLFEN_AGENT_TOKEN=t", "QUILLFEN_TLS_CERT=c", "QUILLFEN_TLS_KEY=k"},
       R"(mcp.auditTrail "audit.jsonl" is neither an absolute path nor a way of saying off)"},
      {"audit trail with a control character", {"-config", control}, {"QUILLFEN_AGENT_TOKEN=t"},
       R"(mcp.auditTrail "rel\ttrail" is neither an absolute path nor a way of saying off)"},
      {"configuration is a directory", {"-config", dir_}, {"QUILLFEN_AGENT_TOKEN=t"},
       "read " + dir_ + ": is a directory"},
      {"configuration is not JSON", {"-config", garbage}, {"QUILLFEN_AGENT_TOKEN=t"},
       "json: incomplete JSON"},
      {"configuration has a wrong type", {"--config=" + wrongType}, {"QUILLFEN_AGENT_TOKEN=t"},
       R"(json: cannot decode string into integer field "listenPort")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectFailureLine(RunAgent(c.args, c.env), c.message);
  }
}

TEST_F(Agent, TokenSources) {
  struct Case {
    std::string name, tokenMembers;
    std::vector<std::string> env;
    bool devLine;
  };
  const Case cases[] = {
      {"development token wins over the agent token", "",
       {"QUILLFEN_DEV_TOKEN=d", "QUILLFEN_AGENT_TOKEN=a"}, true},
      {"agent token alone", "", {"QUILLFEN_AGENT_TOKEN=a"}, false},
      {"configured token file: no variable consulted",
       R"(,"auth":{"tokenFile":")" + dir_ + R"(/token"})", {"QUILLFEN_DEV_TOKEN=d"}, false},
      {"configured token", R"(,"auth":{"token":"c"})", {"QUILLFEN_DEV_TOKEN=d"}, false},
  };
  std::ofstream(dir_ + "/token") << "file-token\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written by hand: the auth section sits beside mcp, not inside it.
    const std::string path = dir_ + "/token.json";
    // Opening the stream truncates the file, so each case replaces the configuration of the one
    // before, whose agent has already ended.
    std::ofstream(path) << R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":"off"})"
                        << c.tokenMembers << "}";
    AgentProcess agent({"-config", path}, c.env);
    ASSERT_TRUE(agent.WaitForErr(auditOffLine)) << agent.Err();
    agent.Signal(SIGTERM);
    const Ended e = agent.Wait();
    EXPECT_EQ(e.exitCode, 0) << e.err;
    // Compares in both directions: the line must be there when devLine is true and absent when it
    // is false. That absence is what shows a configured token beating QUILLFEN_DEV_TOKEN.
    EXPECT_EQ(e.err.find(devTokenLine) != std::string::npos, c.devLine) << e.err;
  }
}

TEST_F(Agent, AuditOffWords) {
  // The words cover upper and mixed case and surrounding blanks, all of which must still switch
  // auditing off.
  for (const std::string word : {"OFF", " disabled ", "false", "None"}) {
    SCOPED_TRACE(word);
    AgentProcess agent({"-config", config(R"(,"auditTrail":")" + word + "\"")},
                       {"QUILLFEN_AGENT_TOKEN=a"});
    ASSERT_TRUE(agent.WaitForErr(auditOffLine)) << agent.Err();
    agent.Signal(SIGINT);
    const Ended e = agent.Wait();
    EXPECT_EQ(e.exitCode, 0) << e.err;
  }
}

TEST_F(Agent, MissingConfigurationFileRunsOnDefaults) {
  // Start-up gets past the configuration and stops at the next check, which
  // keeps this test off the default port.
  const Ended e = RunAgent({"-config", dir_ + "/absent.json"},
                           {"QUILLFEN_DEV_TOKEN=d", "QUILLFEN_TLS_CERT=c.pem"});
  // The development token line comes before the TLS failure, so the token has been settled by the
  // time the certificate pair is checked.
  EXPECT_NE(e.err.find(devTokenLine), std::string::npos) << e.err;
  expectFailureLine(e, tlsHalf);
}

TEST_F(Agent, OneSignalShutsDownInOrder) {
  AgentProcess agent({"-config", config(R"(,"auditTrail":"off")")}, {"QUILLFEN_DEV_TOKEN=d"});
  ASSERT_TRUE(agent.WaitForErr(auditOffLine)) << agent.Err();
  agent.Signal(SIGTERM);
  const Ended e = agent.Wait();
  EXPECT_EQ(e.exitCode, 0) << e.err;
  // A signal of 0 means the agent caught SIGTERM and exited by itself rather than being ended by
  // it.
  EXPECT_EQ(e.signal, 0);
  EXPECT_TRUE(std::regex_search(e.err, std::regex(shutdownLine + "[^\n]*\n"))) << e.err;
  EXPECT_EQ(e.err.find("second signal"), std::string::npos) << e.err;
}

TEST_F(Agent, SecondSignalTerminatesBySIGTERM) {
  AgentProcess agent({"-config", config(R"(,"auditTrail":"off")")}, {"QUILLFEN_AGENT_TOKEN=a"});
  ASSERT_TRUE(agent.WaitForErr(auditOffLine)) << agent.Err();
  // Two different signals, so the kernel cannot merge them into one.
  agent.Signal(SIGINT);
  // Sent straight after the first, without waiting for a log line: a shutdown that finished in
  // between would end with status 0 and the second signal would find nothing to interrupt.
  agent.Signal(SIGTERM);
  const Ended e = agent.Wait();
  EXPECT_EQ(e.signal, SIGTERM) << "exit " << e.exitCode << "\n" << e.err;
  EXPECT_NE(e.err.find("agentsvc: second signal, terminating immediately\n"), std::string::npos)
      << e.err;
}

}  // namespace
}  // namespace quillfen::cmdtest

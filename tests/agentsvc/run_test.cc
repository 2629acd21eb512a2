#include "agentsvc/run.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "base/log.h"
#include "testing/logcapture.h"

namespace quillfen::agentsvc {
namespace {

TEST(AuditTrailChoice, DefaultOffWordsAndAbsolutePaths) {
  struct Case {
    std::string_view configured;
    bool off;
    std::string_view path;
  };
  const Case cases[] = {
      {"", false, "/var/log/quillfen/oci/audit.jsonl"},
      {" \t ", false, "/var/log/quillfen/oci/audit.jsonl"},
      {"OFF", true, ""},
      {" disabled ", true, ""},
      {"false", true, ""},
      {"None", true, ""},
      {" /srv/audit/oci.jsonl ", false, "/srv/audit/oci.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    auto got = auditTrailChoice(c.configured, "oci");
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->Off, c.off);
    EXPECT_EQ(got->Path, c.path);
  }
  for (std::string_view bad : {"audit.jsonl", "./a", "~/a", "offline", "0"}) {
    SCOPED_TRACE(bad);
    auto got = auditTrailChoice(bad, "oci");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "mcp.auditTrail \"" + std::string(bad) +
                                         "\" is neither an absolute path nor a way of saying off");
  }
  EXPECT_EQ(defaultAuditTrail(""), "/var/log/quillfen/audit.jsonl");
  EXPECT_EQ(defaultAuditTrail("vm"), "/var/log/quillfen/vm/audit.jsonl");
}

TEST(SettleToken, ConfiguredFirstThenDevTokenThenEnvironment) {
  testenv::LogCapture logs;
  setenv("QUILLFEN_AGENT_TOKEN", "agent", 1);

  config::AuthConfig fromFile{.TokenFile = "/etc/tok"};
  ASSERT_TRUE(settleToken(fromFile, "dev"));
  EXPECT_EQ(fromFile.Token, "");

  config::AuthConfig dev;
  ASSERT_TRUE(settleToken(dev, "dev"));
  EXPECT_EQ(dev.Token, "dev");
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"agentsvc: using DevToken (not for production)"});

  config::AuthConfig agent;
  ASSERT_TRUE(settleToken(agent, ""));
  EXPECT_EQ(agent.Token, "agent");
  EXPECT_EQ(logs.Lines().size(), 1u);  // the agent token is taken silently

  unsetenv("QUILLFEN_AGENT_TOKEN");
  config::AuthConfig none;
  auto r = settleToken(none, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "auth.token / auth.tokenFile / QUILLFEN_AGENT_TOKEN required");
}

TEST(TLSFiles, EnvironmentPairOrConfiguredPair) {
  const config::MCPConfig cfg{.TLSCert = "cfg-cert", .TLSKey = ""};
  unsetenv("QUILLFEN_TLS_CERT");
  unsetenv("QUILLFEN_TLS_KEY");
  auto configured = tlsFiles(cfg);
  ASSERT_TRUE(configured.has_value());
  EXPECT_EQ(configured->CertFile, "cfg-cert");  // a half configured pair passes here
  EXPECT_EQ(configured->KeyFile, "");

  setenv("QUILLFEN_TLS_CERT", "env-cert", 1);
  setenv("QUILLFEN_TLS_KEY", "env-key", 1);
  auto env = tlsFiles(cfg);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->CertFile, "env-cert");
  EXPECT_EQ(env->KeyFile, "env-key");

  unsetenv("QUILLFEN_TLS_CERT");
  EXPECT_FALSE(tlsFiles(cfg).has_value());
  unsetenv("QUILLFEN_TLS_KEY");
}

TEST(Escalation, SecondSignalTerminatesDoneEndsQuietly) {
  testenv::LogCapture logs;

  // One signal, then done: nothing happens.
  {
    auto q = SignalQueue::Register(2, {SIGUSR1});
    ASSERT_TRUE(q.has_value());
    Notice done;
    int terminated = 0;
    std::thread t([&] { escalateOnSecondSignal(*q, done, [&] { ++terminated; }); });
    raise(SIGUSR1);
    done.Set();
    t.join();
    EXPECT_EQ(terminated, 0);
  }
  // Two queued signals are taken before done is looked at.
  {
    auto q = SignalQueue::Register(2, {SIGUSR1, SIGUSR2});
    ASSERT_TRUE(q.has_value());
    Notice done;
    raise(SIGUSR1);
    raise(SIGUSR2);
    done.Set();
    int terminated = 0;
    escalateOnSecondSignal(*q, done, [&] { ++terminated; });
    EXPECT_EQ(terminated, 1);
  }
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{"agentsvc: second signal, terminating immediately"});
}

TEST(TerminateSelf, ResetsBothSignalsThenSendsSIGTERMToItself) {
  const ProcessHooks saved = TerminateHooks;
  std::vector<int> reset;
  std::vector<std::pair<int, int>> kills;
  TerminateHooks.ResetSignals = [&](std::initializer_list<int> s) { reset.assign(s); };
  TerminateHooks.Getpid = [] { return 4242; };
  TerminateHooks.Kill = [&](int pid, int sig) {
    EXPECT_FALSE(reset.empty()) << "kill before the reset";
    kills.emplace_back(pid, sig);
    return -1;  // ignored
  };
  terminateSelf();
  TerminateHooks = saved;
  EXPECT_EQ(reset, (std::vector<int>{SIGINT, SIGTERM}));
  EXPECT_EQ(kills, (std::vector<std::pair<int, int>>{{4242, 15}}));
}

}  // namespace
}  // namespace quillfen::agentsvc

/*
 * Checks the decisions an agent process makes while starting and stopping: where the audit trail
 * goes, which token and TLS files are chosen, and how signals end the process. The configuration
 * tests pass a value, an environment variable or both to one function and compare the outcome,
 * down to the exact error text. The shutdown tests work with real signals for escalation and with
 * replaced hooks for the final kill. Environment variables and TerminateHooks belong to the whole
 * process, so tests that change them set the state they need first and clear or restore it before
 * they end.
 */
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
  // Values are trimmed before they are judged: blank text falls back to the default path for the
  // service, and the off words match in any letter case. An off result carries an empty path.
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
  // Relative paths and a leading tilde are refused rather than resolved. "offline" shows that an
  // off word must match whole, not as a prefix, and the error quotes the value so the operator can
  // find it.
  for (std::string_view bad : {"audit.jsonl", "./a", "~/a", "offline", "0"}) {
    SCOPED_TRACE(bad);
    auto got = auditTrailChoice(bad, "oci");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "mcp.auditTrail \"" + std::string(bad) +
                                         "\" is neither an absolute path nor a way of saying off");
  }
  // An empty service name drops its directory level instead of leaving a double slash in the path.
  EXPECT_EQ(defaultAuditTrail(""), "/var/log/quillfen/audit.jsonl");
  EXPECT_EQ(defaultAuditTrail("vm"), "/var/log/quillfen/vm/audit.jsonl");
}

TEST(SettleToken, ConfiguredFirstThenDevTokenThenEnvironment) {
  testenv::LogCapture logs;
  // The variable stays set through the first three cases, so each of them also shows that a higher
  // source wins over it.
  setenv("QUILLFEN_AGENT_TOKEN", "agent", 1);

  // Sources rank token file, configured token, dev token, environment. The returned label names
  // the winner, and a Token that was already configured is left as it was.
  config::AuthConfig fromFile{.TokenFile = "/etc/tok", .Token = "also"};
  EXPECT_EQ(settleToken(fromFile, "dev").value_or(""), "auth.tokenFile /etc/tok");
  EXPECT_EQ(fromFile.Token, "also");

  config::AuthConfig configured{.Token = "cfg"};
  EXPECT_EQ(settleToken(configured, "dev").value_or(""), "auth.token");
  EXPECT_EQ(configured.Token, "cfg");

  // With nothing configured, the chosen token is written into the config argument, so callers read
  // it from there and not from the returned label.
  config::AuthConfig dev;
  EXPECT_EQ(settleToken(dev, "dev").value_or(""), "DevToken (not for production)");
  EXPECT_EQ(dev.Token, "dev");
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"agentsvc: using DevToken (not for production)"});

  config::AuthConfig agent;
  EXPECT_EQ(settleToken(agent, "").value_or(""), "QUILLFEN_AGENT_TOKEN");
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

  // Only the key is left in the environment now. Half an environment pair is an error and does not
  // fall back to the configured values that passed above.
  unsetenv("QUILLFEN_TLS_CERT");
  EXPECT_FALSE(tlsFiles(cfg).has_value());
  unsetenv("QUILLFEN_TLS_KEY");
}

TEST(TLSFiles, ClientCAFromEnvironmentOrConfigurationNeedsTLS) {
  const std::string needsTLS =
      "client certificates need TLS: mcp.clientCAFile / QUILLFEN_TLS_CLIENT_CA is set, but "
      "mcp.tlsCert and mcp.tlsKey (or QUILLFEN_TLS_CERT and QUILLFEN_TLS_KEY) are not";
  struct Case {
    std::string name;
    config::MCPConfig cfg;
    std::string envCA;  // QUILLFEN_TLS_CLIENT_CA; empty: unset
    // An empty wantError means the call must succeed and wantCA is compared; otherwise only the
    // error text counts.
    std::string wantCA, wantError;
  };
  const config::MCPConfig tls{.TLSCert = "c.pem", .TLSKey = "k.pem"};
  config::MCPConfig tlsWithCA = tls;
  tlsWithCA.ClientCAFile = "cfg-ca.pem";
  config::MCPConfig plainWithCA;
  plainWithCA.ClientCAFile = "cfg-ca.pem";
  config::MCPConfig halfWithCA{.TLSCert = "c.pem"};
  halfWithCA.ClientCAFile = "cfg-ca.pem";
  config::MCPConfig blankCA = tls;
  blankCA.ClientCAFile = " \t";
  // A client CA needs a complete certificate and key. The half pair with a CA is refused here,
  // although half a configured pair without a CA passes in the test above. Whitespace in either
  // source counts as not set.
  const Case cases[] = {
      {"none", tls, "", "", ""},
      {"configured", tlsWithCA, "", "cfg-ca.pem", ""},
      {"variable wins", tlsWithCA, "env-ca.pem", "env-ca.pem", ""},
      {"variable alone", tls, "env-ca.pem", "env-ca.pem", ""},
      {"blank is unset", blankCA, " ", "", ""},
      {"configured without TLS", plainWithCA, "", "", needsTLS},
      {"variable without TLS", config::MCPConfig{}, "env-ca.pem", "", needsTLS},
      {"half a TLS pair", halfWithCA, "", "", needsTLS},
  };
  unsetenv("QUILLFEN_TLS_CERT");
  unsetenv("QUILLFEN_TLS_KEY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string passed to setenv would still define the variable, so the unset case has to
    // remove it.
    if (c.envCA.empty()) {
      unsetenv("QUILLFEN_TLS_CLIENT_CA");
    } else {
      setenv("QUILLFEN_TLS_CLIENT_CA", c.envCA.c_str(), 1);
    }
    auto got = tlsFiles(c.cfg);
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->ClientCAFile, c.wantCA);
  }
  unsetenv("QUILLFEN_TLS_CLIENT_CA");
}

TEST(Escalation, SecondSignalTerminatesDoneEndsQuietly) {
  testenv::LogCapture logs;

  // One signal, then done: nothing happens.
  {
    // The signals must be registered before raise, because the default action of SIGUSR1 would end
    // the test process.
    auto q = SignalQueue::Register(2, {SIGUSR1});
    ASSERT_TRUE(q.has_value());
    Notice done;
    int terminated = 0;
    // With one signal the call can end only through done, so it runs on its own thread. The join
    // makes the plain counter readable afterwards.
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
    // Both signals and done are already pending when the call starts, so it can run on the test's
    // own thread. Two different signals count together as first and second.
    raise(SIGUSR1);
    raise(SIGUSR2);
    done.Set();
    int terminated = 0;
    escalateOnSecondSignal(*q, done, [&] { ++terminated; });
    EXPECT_EQ(terminated, 1);
  }
  // One message for both blocks together means that the first block logged nothing.
  EXPECT_EQ(logs.Messages(),
            std::vector<std::string>{"agentsvc: second signal, terminating immediately"});
}

TEST(TerminateSelf, ResetsBothSignalsThenSendsSIGTERMToItself) {
  // The replaced hooks capture locals by reference, so the saved ones must be back before this
  // test returns.
  const ProcessHooks saved = TerminateHooks;
  std::vector<int> reset;
  std::vector<std::pair<int, int>> kills;
  TerminateHooks.ResetSignals = [&](std::initializer_list<int> s) { reset.assign(s); };
  TerminateHooks.Getpid = [] { return 4242; };
  TerminateHooks.Kill = [&](int pid, int sig) {
    // The default handling has to be restored before the kill, or the process would catch its own
    // SIGTERM instead of ending.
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

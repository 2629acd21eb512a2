#include "agentsvc/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/text.h"

namespace quillfen::agentsvc {
namespace {

constexpr std::string_view auditTrailRoot = "/var/log/quillfen";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// onExit runs an action when the scope ends, on every path.
struct onExit {
  std::function<void()> action;
  ~onExit() { action(); }
};

bool isOffWord(std::string_view v) {
  const std::string lower = ToLowerASCII(v);
  return lower == "off" || lower == "none" || lower == "false" || lower == "disabled";
}

}  // namespace

ProcessHooks TerminateHooks{
    .ResetSignals =
        [](std::initializer_list<int> signals) {
          for (int sig : signals) ::signal(sig, SIG_DFL);
        },
    .Getpid = [] { return static_cast<int>(::getpid()); },
    .Kill = [](int pid, int sig) { return ::kill(pid, sig); },
};

Result<void> settleToken(config::AuthConfig& auth, std::string_view devToken) {
  if (!auth.Token.empty() || !auth.TokenFile.empty()) return {};
  if (!devToken.empty()) {
    auth.Token = devToken;
    Log("agentsvc: using DevToken (not for production)");
    return {};
  }
  auth.Token = env("QUILLFEN_AGENT_TOKEN");
  if (auth.Token.empty())
    return Fail("auth.token / auth.tokenFile / QUILLFEN_AGENT_TOKEN required");
  return {};
}

Result<TLSFiles> tlsFiles(const config::MCPConfig& mcp) {
  TLSFiles fromEnv{.CertFile = env("QUILLFEN_TLS_CERT"), .KeyFile = env("QUILLFEN_TLS_KEY")};
  if (fromEnv.CertFile.empty() && fromEnv.KeyFile.empty())
    return TLSFiles{.CertFile = mcp.TLSCert, .KeyFile = mcp.TLSKey};
  if (fromEnv.CertFile.empty() || fromEnv.KeyFile.empty())
    return Fail(
        "QUILLFEN_TLS_CERT and QUILLFEN_TLS_KEY must be set together; only one was given, and "
        "half a TLS configuration is not TLS");
  return fromEnv;
}

std::string defaultAuditTrail(std::string_view service) {
  const std::string joined =
      std::string(auditTrailRoot) + "/" + std::string(service) + "/audit.jsonl";
  return std::filesystem::path(joined).lexically_normal().string();
}

Result<AuditTrailChoice> auditTrailChoice(std::string_view configured, std::string_view service) {
  const std::string_view value = TrimSpace(configured);
  if (value.empty()) return AuditTrailChoice{.Path = defaultAuditTrail(service)};
  if (isOffWord(value)) return AuditTrailChoice{.Off = true};
  if (value.front() != '/')
    return Fail("mcp.auditTrail " + Quote(value) +
                " is neither an absolute path nor a way of saying off");
  return AuditTrailChoice{.Path = std::string(value)};
}

void escalateOnSecondSignal(SignalQueue& signals, const Notice& done,
                            const std::function<void()>& terminate) {
  for (int taken = 0; taken < 2;) {
    const auto ready = WaitReadable({signals.ReadyFD(), done.ReadyFD()});
    if (ready[0] && signals.TryReceive()) {
      ++taken;
      continue;
    }
    if (ready[1]) return;
  }
  Log("agentsvc: second signal, terminating immediately");
  terminate();
}

void terminateSelf() {
  TerminateHooks.ResetSignals({SIGINT, SIGTERM});
  (void)TerminateHooks.Kill(TerminateHooks.Getpid(), SIGTERM);
}

Result<void> Main(const Options& opts) {
  // Signals first: from here on SIGINT and SIGTERM wait in the queues. The
  // orderly queue starts the shutdown; the escalation queue counts signals.
  auto orderly = SignalQueue::Register(1, {SIGINT, SIGTERM});
  if (!orderly) return Fail(orderly.error());
  auto escalation = SignalQueue::Register(2, {SIGINT, SIGTERM});
  if (!escalation) return Fail(escalation.error());
  Notice done;
  std::thread escalator([&] { escalateOnSecondSignal(*escalation, done, terminateSelf); });
  // Declared last, so it runs first: the escalation task ends before the
  // queues are unregistered.
  onExit stopEscalation{[&] {
    done.Set();
    escalator.join();
  }};

  const bool allowMissing = opts.AllowMissingConfig || opts.ConfigPath.empty();
  auto cfg = config::LoadAgent(opts.ConfigPath, opts.Service, allowMissing);
  if (!cfg) return Fail(cfg.error());

  if (auto r = settleToken(cfg->Auth, opts.DevToken); !r) return r;

  // TODO(found): the validator, identity, runtime, registry and server are
  // built here, in that order, as their packages land.

  auto tls = tlsFiles(cfg->MCP);
  if (!tls) return Fail(tls.error());

  auto trail = auditTrailChoice(cfg->MCP.AuditTrail, opts.Service);
  if (!trail) return Fail(trail.error());
  if (trail->Off) Log("agentsvc: WARNING auditing is DISABLED by configuration");

  // Until the server serves, the process only waits for the signal that ends it.
  const std::string agentID;  // known once the identity is built
  while (!orderly->TryReceive()) (void)WaitReadable({orderly->ReadyFD()});
  Log("agentsvc: signal, shutting down agentId=" + agentID);
  return {};
}

}  // namespace quillfen::agentsvc

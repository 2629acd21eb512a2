#include "agentsvc/run.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "agentsvc/runtime.h"
#include "agentsvc/tools.h"
#include "audit/trail.h"
#include "auth/validator.h"
#include "base/log.h"
#include "base/text.h"
#include "mcp/registry.h"
#include "mcp/server.h"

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

// serverInfo is what MCP clients learn at initialisation: the identity's
// fifteen entries and how to use this service.
std::map<std::string, std::string> serverInfo(const agent::Identity& id,
                                              std::string_view service) {
  std::map<std::string, std::string> info = agent::MCPServerInfo(id);
  info["instructions"] = serviceInstructions(service);
  return info;
}

// clampToInt keeps the sign of a configured count that does not fit an int.
int clampToInt(int64_t v) {
  constexpr int64_t lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  return static_cast<int>(v < lo ? lo : v > hi ? hi : v);
}

// secondsSetting turns a configured number of seconds into a server
// duration, capped where the conversion would overflow.
mcp::Duration secondsSetting(int64_t sec) {
  constexpr int64_t maxSec =
      std::chrono::duration_cast<std::chrono::seconds>(mcp::Duration::max()).count();
  return std::chrono::seconds(sec < maxSec ? sec : maxSec);
}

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

void applySessionSettings(mcp::Server& srv, const config::MCPConfig& mcp) {
  srv.AllowedOrigins = mcp.AllowedOrigins;
  if (mcp.SessionTTLSec > 0) srv.SessionTTL = secondsSetting(mcp.SessionTTLSec);
  if (mcp.KeepAliveSec > 0) srv.KeepAlive = secondsSetting(mcp.KeepAliveSec);
  srv.MaxSessions = clampToInt(mcp.MaxSessions);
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

  auto validator = auth::NewValidatorFromConfig(cfg->Auth.Token, cfg->Auth.TokenFile);
  if (!validator) return Fail(validator.error());

  // The labels gain "systemId" and "hostId", and the runtime's copy of the
  // configuration holds the effective identifiers, not the configured ones.
  agent::Identity identity = agent::BuildIdentity(
      opts.Service, opts.Version, cfg->HostID, cfg->Hostname, cfg->FQDN, cfg->InstanceID,
      cfg->MCP.Listen, cfg->MCP.Endpoint, cfg->MCP.Path, cfg->MCP.StreamPath, &cfg->Labels);
  cfg->HostID = identity.HostID;
  cfg->Hostname = identity.Hostname;
  cfg->InstanceID = identity.InstanceID;
  auto rt = std::make_shared<Runtime>(*cfg, identity, opts.ResourceReporter);

  auto registry = mcp::NewRegistry();
  RegisterAgentTools(*registry, rt, opts.Service, opts.Version);
  if (opts.RegisterTools) {
    if (auto r = opts.RegisterTools(*rt, *registry); !r) return r;
  }

  std::unique_ptr<mcp::Server> srv =
      mcp::NewServer(cfg->MCP.Listen, cfg->MCP.Path, *validator, registry);
  srv->IdentifyAgent = opts.IdentifyAgent;
  srv->AcceptSharedToken = opts.AcceptSharedToken;
  srv->ServerInfo = serverInfo(identity, opts.Service);
  if (!cfg->MCP.StreamPath.empty()) srv->StreamPath = cfg->MCP.StreamPath;
  if (!srv->StreamEnabled()) {
    // Nothing may advertise an endpoint the server will not route.
    identity.MCPStreamPath.clear();
    identity.StreamEndpoint.clear();
    rt->ReplaceIdentity(identity);
    srv->ServerInfo = serverInfo(identity, opts.Service);
  }

  auto tls = tlsFiles(cfg->MCP);
  if (!tls) return Fail(tls.error());
  srv->TLSCertFile = tls->CertFile;
  srv->TLSKeyFile = tls->KeyFile;

  auto trail = auditTrailChoice(cfg->MCP.AuditTrail, opts.Service);
  if (!trail) return Fail(trail.error());
  if (trail->Off) Log("agentsvc: WARNING auditing is DISABLED by configuration");
  // Closed on every way out, after the serve task has ended (declared before it).
  audit::SinkPtr sink;
  onExit closeSink{[&] {
    if (sink) (void)sink->Close();
  }};
  if (!trail->Off) {
    auto opened = audit::Open(trail->Path);
    if (!opened)
      return Fail(Error::Wrap("audit trail " + trail->Path + ": " + opened.error().Message() +
                                  " (set mcp.auditTrail to \"off\" to run without one)",
                              opened.error()));
    sink = *opened;
    srv->Audit = sink;
    srv->AuditArgumentsFor = cfg->MCP.AuditArgumentsFor;
    Log("agentsvc: audit trail " + trail->Path + " (full arguments for " +
        ListText(cfg->MCP.AuditArgumentsFor) + ")");
  }

  applySessionSettings(*srv, cfg->MCP);

  Log("agentsvc: systemId=" + identity.SystemID + " agentId=" + identity.AgentID +
      " host=" + identity.Hostname + " service=" + identity.Service +
      " listen=" + identity.Listen + " endpoint=" + identity.Endpoint);

  // The serve task owns nothing: it is joined (declared after everything it
  // uses, so destroyed first) before the server and the audit sink go away.
  // It ends by itself once it has a result, or once Shutdown closed the server.
  Result<void> served;
  Notice servedReady;
  std::jthread serveTask([&] {
    served = srv->ListenAndServe();
    servedReady.Set();
  });

  for (;;) {
    const auto ready = WaitReadable({orderly->ReadyFD(), servedReady.ReadyFD()});
    if (ready[0] && orderly->TryReceive()) break;
    if (ready[1]) {
      serveTask.join();
      return served;
    }
  }
  Log("agentsvc: signal, shutting down agentId=" + identity.AgentID);
  (void)srv->Shutdown();
  return {};
}

}  // namespace quillfen::agentsvc

#include "agentsvc/run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include <boost/url/parse.hpp>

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

Result<std::string> settleToken(config::AuthConfig& auth, std::string_view devToken) {
  if (!auth.TokenFile.empty()) return "auth.tokenFile " + auth.TokenFile;
  if (!auth.Token.empty()) return std::string("auth.token");
  if (!devToken.empty()) {
    auth.Token = devToken;
    Log("agentsvc: using DevToken (not for production)");
    return std::string("DevToken (not for production)");
  }
  auth.Token = env("QUILLFEN_AGENT_TOKEN");
  if (auth.Token.empty())
    return Fail("auth.token / auth.tokenFile / QUILLFEN_AGENT_TOKEN required");
  return std::string("QUILLFEN_AGENT_TOKEN");
}

Result<TLSFiles> tlsFiles(const config::MCPConfig& mcp) {
  TLSFiles files{.CertFile = env("QUILLFEN_TLS_CERT"), .KeyFile = env("QUILLFEN_TLS_KEY")};
  if (files.CertFile.empty() && files.KeyFile.empty()) {
    files.CertFile = mcp.TLSCert;
    files.KeyFile = mcp.TLSKey;
  } else if (files.CertFile.empty() || files.KeyFile.empty()) {
    return Fail(
        "QUILLFEN_TLS_CERT and QUILLFEN_TLS_KEY must be set together; only one was given, and "
        "half a TLS configuration is not TLS");
  }
  const std::string clientCA = env("QUILLFEN_TLS_CLIENT_CA");
  files.ClientCAFile = std::string(TrimSpace(clientCA).empty() ? mcp.ClientCAFile : clientCA);
  if (TrimSpace(files.ClientCAFile).empty()) {
    files.ClientCAFile.clear();
    return files;
  }
  // A CA file without TLS would ask for certificates nobody can present, or
  // worse, look like protection that is not there.
  if (files.CertFile.empty() || files.KeyFile.empty())
    return Fail(
        "client certificates need TLS: mcp.clientCAFile / QUILLFEN_TLS_CLIENT_CA is set, but "
        "mcp.tlsCert and mcp.tlsKey (or QUILLFEN_TLS_CERT and QUILLFEN_TLS_KEY) are not");
  return files;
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

void applySessionSettings(mcp::Options& srv, const config::MCPConfig& mcp) {
  srv.AllowedOrigins = mcp.AllowedOrigins;
  if (mcp.SessionTTLSec > 0) srv.SessionTTL = secondsSetting(mcp.SessionTTLSec);
  if (mcp.KeepAliveSec > 0) srv.KeepAlive = secondsSetting(mcp.KeepAliveSec);
  srv.MaxSessions = clampToInt(mcp.MaxSessions);
  srv.AllowedHosts = mcp.AllowedHosts;
  srv.MaxListenStreams = clampToInt(mcp.MaxListenStreams);
  if (mcp.ListenLifetimeSec > 0) srv.ListenLifetime = secondsSetting(mcp.ListenLifetimeSec);
  if (mcp.ReadHeaderTimeoutSec > 0)
    srv.Limits.HeaderTimeout = secondsSetting(mcp.ReadHeaderTimeoutSec);
  if (mcp.BodyTimeoutSec > 0) srv.Limits.BodyTimeout = secondsSetting(mcp.BodyTimeoutSec);
  if (mcp.WriteTimeoutSec > 0) srv.Limits.WriteTimeout = secondsSetting(mcp.WriteTimeoutSec);
  srv.Limits.MaxConnections = clampToInt(mcp.MaxConnections);
}

std::vector<std::string> advertisedHosts(const agent::Identity& id) {
  std::vector<std::string> hosts;
  for (const std::string& endpoint : {id.Endpoint, id.StreamEndpoint}) {
    auto url = boost::urls::parse_uri(endpoint);
    if (!url || !url->has_authority() || url->encoded_host().empty()) continue;
    // Port 0 (derived from a listen address of port 0) is whichever port
    // is bound: the host on any port then.
    std::string host(url->port() == "0" ? url->encoded_host() : url->encoded_host_and_port());
    if (std::ranges::find(hosts, host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return hosts;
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

namespace {

// shutdownSignals holds SIGINT and SIGTERM from the moment it is made, so a
// signal during start-up waits instead of killing the process. The first
// signal waits in `orderly` for the serve loop; the escalation task counts
// signals on a queue of its own and ends the process on the second.
class shutdownSignals {
 public:
  static Result<std::unique_ptr<shutdownSignals>> Catch() {
    auto orderly = SignalQueue::Register(1, {SIGINT, SIGTERM});
    if (!orderly) return Fail(orderly.error());
    auto escalation = SignalQueue::Register(2, {SIGINT, SIGTERM});
    if (!escalation) return Fail(escalation.error());
    return std::unique_ptr<shutdownSignals>(
        new shutdownSignals(std::move(*orderly), std::move(*escalation)));
  }
  // The escalation task ends before the queues are unregistered.
  ~shutdownSignals() {
    done_.Set();
    escalator_.join();
  }
  SignalQueue& Orderly() { return orderly_; }

 private:
  shutdownSignals(SignalQueue orderly, SignalQueue escalation)
      : orderly_(std::move(orderly)), escalation_(std::move(escalation)) {
    escalator_ = std::thread([this] { escalateOnSecondSignal(escalation_, done_, terminateSelf); });
  }
  SignalQueue orderly_;
  SignalQueue escalation_;
  Notice done_;
  std::thread escalator_;
};

// readyAgent is what configuring hands to serving.
struct readyAgent {
  std::unique_ptr<mcp::Server> server;  // set up, not yet listening
  audit::SinkPtr sink;                  // null when auditing is off
  std::string agentID;
};

// settleIdentity builds the identity and writes the effective identifiers
// back into the configuration, so the runtime's copy holds them and not the
// configured ones; the labels gain "systemId" and "hostId".
agent::Identity settleIdentity(const Options& opts, config::AgentConfig& cfg) {
  agent::Identity identity = agent::BuildIdentity({
      .Service = opts.Service,
      .Version = opts.Version,
      .HostID = cfg.HostID,
      .Hostname = cfg.Hostname,
      .FQDN = cfg.FQDN,
      .InstanceID = cfg.InstanceID,
      .Listen = cfg.MCP.Listen,
      .Endpoint = cfg.MCP.Endpoint,
      .Path = cfg.MCP.Path,
      .StreamPath = cfg.MCP.StreamPath,
      .Labels = cfg.Labels,
  });
  cfg.HostID = identity.HostID;
  cfg.Hostname = identity.Hostname;
  cfg.InstanceID = identity.InstanceID;
  cfg.Labels = identity.Labels;
  return identity;
}

// settledConfig is the configuration with everything a start decides
// before it builds anything. A start and a check both come from settle, so
// they meet the same rules in the same order, with the same messages.
struct settledConfig {
  config::AgentConfig cfg;
  auth::ValidatorPtr validator;
  std::string tokenSource;
  TLSFiles tls;
  AuditTrailChoice trail;
};

Result<settledConfig> settle(const Options& opts) {
  const bool allowMissing = opts.AllowMissingConfig || opts.ConfigPath.empty();
  auto cfg = config::LoadAgent(opts.ConfigPath, opts.Service, allowMissing);
  if (!cfg) return Fail(cfg.error());

  auto tokenSource = settleToken(cfg->Auth, opts.DevToken);
  if (!tokenSource) return Fail(tokenSource.error());

  auto validator = auth::NewValidatorFromConfig(cfg->Auth.Token, cfg->Auth.TokenFile);
  if (!validator) return Fail(validator.error());

  auto tls = tlsFiles(cfg->MCP);
  if (!tls) return Fail(tls.error());

  auto trail = auditTrailChoice(cfg->MCP.AuditTrail, opts.Service);
  if (!trail) return Fail(trail.error());
  if (trail->Off) Log("agentsvc: WARNING auditing is DISABLED by configuration");

  return settledConfig{.cfg = std::move(*cfg),
                       .validator = std::move(*validator),
                       .tokenSource = std::move(*tokenSource),
                       .tls = std::move(*tls),
                       .trail = std::move(*trail)};
}

// serverOptions are the protocol server's settings from the settled listen
// address, paths, TLS files and connection settings.
mcp::Options serverOptions(const settledConfig& s, std::shared_ptr<mcp::Registry> tools) {
  const config::MCPConfig& m = s.cfg.MCP;
  mcp::Options o = mcp::DefaultOptions(m.Listen, m.Path, s.validator, std::move(tools));
  if (!m.StreamPath.empty()) o.StreamPath = m.StreamPath;
  o.TLSCertFile = s.tls.CertFile;
  o.TLSKeyFile = s.tls.KeyFile;
  o.ClientCAFile = s.tls.ClientCAFile;
  applySessionSettings(o, m);
  return o;
}

Error auditTrailError(const std::string& path, const Error& cause) {
  return Error::Wrap("audit trail " + path + ": " + cause.Message() +
                         " (set mcp.auditTrail to \"off\" to run without one)",
                     cause);
}

// openAuditTrail opens the settled trail and hands it to the server's
// settings; a null sink when auditing is off.
Result<audit::SinkPtr> openAuditTrail(const settledConfig& s, mcp::Options& srv) {
  if (s.trail.Off) return audit::SinkPtr();
  auto opened = audit::Open(s.trail.Path);
  if (!opened) return Fail(auditTrailError(s.trail.Path, opened.error()));
  srv.Audit = *opened;
  srv.AuditArgumentsFor = s.cfg.MCP.AuditArgumentsFor;
  Log("agentsvc: audit trail " + s.trail.Path + " (full arguments for " +
      ListText(s.cfg.MCP.AuditArgumentsFor) + ")");
  return *opened;
}

// servedCapabilities are the capabilities of the tools the registry holds:
// nothing advertised that is not served, a read-only agent's refusals
// included.
std::vector<std::string> servedCapabilities(std::string_view service,
                                            const mcp::Registry& tools) {
  std::vector<std::string> names;
  for (const mcp::Tool& t : tools.List()) names.push_back(t.Name);
  return agent::AdvertisedCapabilities(service, std::move(names));
}

// configure does everything up to a server ready to listen: the settled
// configuration, identity, runtime, tools, server settings, audit trail.
Result<readyAgent> configure(const Options& opts) {
  auto settled = settle(opts);
  if (!settled) return Fail(settled.error());
  config::AgentConfig& cfg = settled->cfg;

  agent::Identity identity = settleIdentity(opts, cfg);
  auto rt = std::make_shared<Runtime>(cfg, identity, opts.ResourceReporter);

  // Containers are child jails of one parent: say how it stands before any
  // tool can need it.
  if (opts.DescribeJailParent) {
    const hostsys::oci::ParentState parent = opts.DescribeJailParent(cfg);
    Log(std::string("agentsvc: ") + (parent.Ready ? "" : "WARNING ") + "jail parent " +
        parent.Text);
  }

  auto registry = mcp::NewRegistry();
  RegisterAgentTools(*registry, rt, opts.Service, opts.Version);
  if (opts.RegisterTools) {
    if (auto r = opts.RegisterTools(*rt, *registry); !r) return Fail(r.error());
  }
  if (cfg.MCP.ReadOnly) {
    const size_t removed = registry->RetainReadOnly();
    Log("agentsvc: read-only mode: " + std::to_string(removed) +
        " tools that change the host are not offered");
  }
  identity.Capabilities = servedCapabilities(opts.Service, *registry);
  rt->ReplaceIdentity(identity);

  mcp::Options so = serverOptions(*settled, registry);
  so.IdentifyAgent = opts.IdentifyAgent;
  so.AcceptSharedToken = opts.AcceptSharedToken;
  so.ServerInfo = serverInfo(identity, opts.Service);
  if (!mcp::StreamEnabled(so)) {
    // Nothing may advertise an endpoint the server will not route.
    identity.MCPStreamPath.clear();
    identity.StreamEndpoint.clear();
    rt->ReplaceIdentity(identity);
    so.ServerInfo = serverInfo(identity, opts.Service);
  }
  for (std::string& host : advertisedHosts(identity)) so.AllowedHosts.push_back(std::move(host));

  auto sink = openAuditTrail(*settled, so);
  if (!sink) return Fail(sink.error());
  auto srv = std::make_unique<mcp::Server>(std::move(so));

  Log("agentsvc: systemId=" + identity.SystemID + " agentId=" + identity.AgentID +
      " host=" + identity.Hostname + " service=" + identity.Service +
      " listen=" + identity.Listen + " endpoint=" + identity.Endpoint);
  return readyAgent{.server = std::move(srv), .sink = *sink, .agentID = identity.AgentID};
}

// configSource names where the configuration came from, for the summary.
std::string configSource(const Options& opts) {
  if (opts.ConfigPath.empty()) return "none (defaults)";
  std::error_code ec;
  if (!std::filesystem::exists(opts.ConfigPath, ec)) return opts.ConfigPath + " (missing: defaults)";
  return opts.ConfigPath;
}

// serve runs the server until the first signal, then shuts it down; an end
// of serving without a signal returns how it ended.
Result<void> serve(readyAgent& agent, SignalQueue& orderly) {
  // The serve task owns nothing and is joined on both ways out, before the
  // server goes away. It ends by itself once it has a result, or once
  // Shutdown closed the server.
  Result<void> served;
  Notice servedReady;
  std::thread serveTask([&] {
    served = agent.server->ListenAndServe();
    servedReady.Set();
  });

  for (;;) {
    const auto ready = WaitReadable({orderly.ReadyFD(), servedReady.ReadyFD()});
    if (ready[0] && orderly.TryReceive()) break;
    if (ready[1]) {
      serveTask.join();
      return served;
    }
  }
  Log("agentsvc: signal, shutting down agentId=" + agent.agentID);
  (void)agent.server->Shutdown();
  serveTask.join();
  return {};
}

}  // namespace

Result<CheckSummary> Check(const Options& opts) {
  auto settled = settle(opts);
  if (!settled) return Fail(settled.error());
  // The trail is judged before the listener, as a start opens it first.
  if (!settled->trail.Off) {
    if (auto r = audit::Probe(settled->trail.Path); !r)
      return Fail(auditTrailError(settled->trail.Path, r.error()));
  }
  if (auto r = mcp::Server(serverOptions(*settled, nullptr)).Check(); !r) return Fail(r.error());
  const config::MCPConfig& m = settled->cfg.MCP;
  return CheckSummary{.Config = configSource(opts),
                      .TokenSource = settled->tokenSource,
                      .Listen = m.Listen,
                      .TLS = !settled->tls.CertFile.empty(),
                      .ClientCAFile = settled->tls.ClientCAFile,
                      .AuditTrail = settled->trail.Path,
                      .ReadOnly = m.ReadOnly,
                      .JailParent = opts.DescribeJailParent
                                        ? opts.DescribeJailParent(settled->cfg).Text
                                        : ""};
}

std::string SummaryText(const CheckSummary& s) {
  const auto line = [](std::string_view name, std::string_view value) {
    return std::string(name) + ": " + std::string(value) + "\n";
  };
  return "configuration OK\n" + line("config", s.Config) + line("token", s.TokenSource) +
         line("listen", s.Listen + (s.TLS ? " (https)" : " (http)")) +
         line("client certificates",
              s.ClientCAFile.empty() ? "not required" : "required, issued by " + s.ClientCAFile) +
         line("audit trail", s.AuditTrail.empty() ? "off" : s.AuditTrail) +
         line("read-only", s.ReadOnly ? "yes" : "no") +
         (s.JailParent.empty() ? "" : line("jail parent", s.JailParent));
}

Result<void> Main(const Options& opts) {
  auto signals = shutdownSignals::Catch();
  if (!signals) return Fail(signals.error());

  auto agent = configure(opts);
  if (!agent) return Fail(agent.error());
  // Closed on every way out, once serving has ended.
  onExit closeSink{[&] {
    if (agent->sink) (void)agent->sink->Close();
  }};
  return serve(*agent, (*signals)->Orderly());
}

}  // namespace quillfen::agentsvc

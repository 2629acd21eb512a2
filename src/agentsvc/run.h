// The service runner: every agent service of the family runs Main with its
// own Options. Main catches SIGINT and SIGTERM first, so a signal during
// start-up waits instead of killing the process; it then loads the
// configuration, settles the bearer token, builds the identity, the runtime
// and the registry (the five agent tools, then the service's own), configures
// the protocol server with the TLS and audit-trail settings, and serves until
// the first signal, when it shuts down in order and returns. A second signal
// before Main returns ends the process at once by SIGTERM.
//
// Main runs on the program's main thread; it starts two threads of its own,
// the escalation task and the serve task, and joins both before returning.
// Check goes through the same start-up rules without serving, for -check.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "agent/identity.h"
#include "agentsvc/runtime.h"
#include "base/error.h"
#include "base/signals.h"
#include "config/config.h"
#include "hostsys/oci/oci.h"

namespace quillfen::mcp {
class Registry;
class Server;
struct Options;
}

namespace quillfen::agentsvc {

struct Options {
  agent::ServiceName Service;  // "oci": per-service defaults, audit-trail directory
  std::string Version;         // reported in documents and health results
  // RegisterTools adds the service's own tools after the built-in ones; may be empty.
  std::function<Result<void>(Runtime&, mcp::Registry&)> RegisterTools;
  std::string ConfigPath;  // empty: no file
  bool AllowMissingConfig = false;
  std::string DevToken;  // used only when the configuration names no token
  // IdentifyAgent names the agent a token belongs to (nullopt: not accepted);
  // when set, admission asks it instead of the validator. May be empty.
  std::function<std::optional<std::string>(std::string_view token)> IdentifyAgent;
  bool AcceptSharedToken = false;  // with IdentifyAgent: the shared token still admits
  // ResourceReporter computes the resource digest on demand; may be empty.
  agentsvc::ResourceReporter ResourceReporter;
  // DescribeJailParent says how the parent jail of the service's containers
  // stands under the configuration, for the start-up log and Check; may be
  // empty (a service without containers says nothing of it).
  std::function<hostsys::oci::ParentState(const config::AgentConfig&)> DescribeJailParent;
};

// Main returns success after an orderly shutdown on a signal, otherwise the
// first error met; the entry logs it and exits with status 1.
Result<void> Main(const Options& opts);

// CheckSummary is what Check reports of a configuration that would start.
struct CheckSummary {
  std::string Config;       // the file read, or where the defaults came from
  std::string TokenSource;  // which setting supplies the bearer token
  std::string Listen;
  bool TLS = false;
  std::string ClientCAFile;  // empty: client certificates are not asked for
  std::string AuditTrail;    // empty: auditing is off
  bool ReadOnly = false;
  std::string JailParent;  // whether the parent jail of containers is there, and its room;
                           // empty: the service has no containers
};

// Check runs the start-up rules of Main on the configuration, in Main's order
// and with its messages, up to the point where Main would bind: the token
// source, the TLS files, the listen address and the audit trail. It binds,
// serves, creates and writes nothing and opens no engine connection.
Result<CheckSummary> Check(const Options& opts);

// SummaryText is the summary as lines for an operator.
std::string SummaryText(const CheckSummary& s);

// The process operations a second signal uses to end the process. Defaults
// are the platform's; tests replace them before Main runs, never during.
struct ProcessHooks {
  std::function<void(std::initializer_list<int> signals)> ResetSignals;  // back to default handling
  std::function<int()> Getpid;
  std::function<int(int pid, int sig)> Kill;
};
extern ProcessHooks TerminateHooks;

// ---- start-up rules of Main, one function each ----

// settleToken fills an empty auth section from the environment: DevToken
// first (with a log line), else QUILLFEN_AGENT_TOKEN. A configured token or
// token file always wins. It answers which setting supplies the token.
Result<std::string> settleToken(config::AuthConfig& auth, std::string_view devToken);

struct TLSFiles {
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCAFile;  // empty: no client certificates asked for
};
// tlsFiles takes QUILLFEN_TLS_CERT and QUILLFEN_TLS_KEY together, or the
// configured pair when neither is set; exactly one of them is an error. The
// client CA file is QUILLFEN_TLS_CLIENT_CA, else mcp.clientCAFile (blank is
// unset); with one, both TLS files must be set.
Result<TLSFiles> tlsFiles(const config::MCPConfig& mcp);

// Where the audit trail goes: a file, or nowhere when the configuration says off.
struct AuditTrailChoice {
  bool Off = false;
  std::string Path;  // absolute; empty when Off
};
// auditTrailChoice reads "auditTrail": blank means the service's default
// path, an "off" word (any letter case) turns auditing off, anything else
// must be an absolute path.
Result<AuditTrailChoice> auditTrailChoice(std::string_view configured, std::string_view service);
// defaultAuditTrail is /var/log/quillfen/<service>/audit.jsonl, cleaned.
std::string defaultAuditTrail(std::string_view service);

// applySessionSettings puts the origins, the allowed hosts, the session and
// listen-stream settings and the connection bounds into the server's
// settings: a TTL, lifetime, keep-alive or timeout of 0 or less keeps the
// server's default; the session, listen-stream and connection caps go as
// configured (the server reads 0 and negative values).
void applySessionSettings(mcp::Options& srv, const config::MCPConfig& mcp);

// advertisedHosts are the Host values of the identity's endpoint URLs
// ("name" or "name:port", as the URLs write them; a port of 0 is left out),
// for the server's Host rule: where the agent says it is reached, it must
// answer.
std::vector<std::string> advertisedHosts(const agent::Identity& id);

// escalateOnSecondSignal takes up to two signals from `signals`; after the
// second it logs and runs `terminate`. It returns quietly once `done` is set.
// Signals already queued are taken before `done` is looked at, so two
// signals that arrived before Main returned always end the process.
void escalateOnSecondSignal(SignalQueue& signals, const Notice& done,
                            const std::function<void()>& terminate);
// terminateSelf restores the default handling of SIGINT and SIGTERM and
// sends SIGTERM to the own process, through TerminateHooks.
void terminateSelf();

}  // namespace quillfen::agentsvc

// The agent's configuration: defaults, the family's listen-port table and the
// loader that reads one optional JSON file over the defaults. Loaded once at
// start-up by the service runner and read-only afterwards, so any thread may
// read it without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillfen::config {

// The protocol server's settings, the "mcp" section.
struct MCPConfig {
  std::string Listen;  // bind address; default per service
  std::string Path;    // legacy event-stream path, "/mcp/sse"
  std::string TLSCert;
  std::string TLSKey;
  std::string ClientCAFile;  // not blank: every request needs a certificate it issued
  std::string Endpoint;    // advertised URL of Path; empty: derived
  std::string StreamPath;  // Streamable HTTP path; empty: derived from Path
  std::vector<std::string> AllowedOrigins;
  // Host values admitted besides the listen address and the advertised
  // endpoints ("name", "name:port", "*" for any): a reverse proxy's name.
  std::vector<std::string> AllowedHosts;
  std::string AuditTrail;  // file, an "off" word, or empty for the default
  std::vector<std::string> AuditArgumentsFor;
  int64_t SessionTTLSec = 0;  // 0 or less: server default
  int64_t KeepAliveSec = 0;   // 0 or less: server default
  int64_t MaxSessions = 0;    // passed on unchanged
  int64_t MaxListenStreams = 0;   // stateless listen streams; passed on unchanged
  int64_t ListenLifetimeSec = 0;  // 0 or less: server default
  // Bounds on what one connection may hold; 0 or less: the server's default.
  int64_t ReadHeaderTimeoutSec = 0;  // idle wait, request header, TLS handshake
  int64_t BodyTimeoutSec = 0;        // a whole request body
  int64_t WriteTimeoutSec = 0;       // each answer write
  int64_t MaxConnections = 0;        // 0: the default; negative: no cap
  bool ReadOnly = false;  // offer only the tools that leave the host as it is
  int64_t MaxPulls = 0;   // image pulls at once; 0 or less: DefaultMaxPulls
  int64_t MaxEngineCalls = 0;  // other engine calls at once; 0 or less: the default
};

// Image pulls that may run at once. A pull holds one of the server's 16 tool
// workers for as long as its download takes, so the bound keeps at least
// four of them for the quick tools: a larger setting is refused.
inline constexpr int64_t DefaultMaxPulls = 4;
inline constexpr int64_t MaxPullsLimit = 12;
// EffectiveMaxPulls is the setting with its default applied.
inline int64_t EffectiveMaxPulls(const MCPConfig& m) {
  return m.MaxPulls > 0 ? m.MaxPulls : DefaultMaxPulls;
}

// Engine calls other than pulls that may be in flight at once. None of them
// holds a tool worker while it waits for the engine, so the bound is about
// what an engine that stops answering may gather: a connection and, for a
// listing, up to an answer's worth of memory each.
inline constexpr int64_t DefaultMaxEngineCalls = 32;
inline constexpr int64_t MaxEngineCallsLimit = 256;
inline int64_t EffectiveMaxEngineCalls(const MCPConfig& m) {
  return m.MaxEngineCalls > 0 ? m.MaxEngineCalls : DefaultMaxEngineCalls;
}

// Where the bearer token comes from, the "auth" section. The token stays in
// memory; it is never logged.
struct AuthConfig {
  std::string TokenFile;  // wins over Token
  std::string Token;
};

// The jails behind the containers, the "jail" section. Containers named
// "oci.<name>" are child jails of a jail "oci".
struct JailConfig {
  int64_t ParentChildrenMax = 0;  // children.max of a parent the agent makes; 0 or less: 256
  bool CreateParent = true;       // false: a missing parent fails container.create
};

// The image engine the OCI tools talk to, the "engine" section. Which engine
// and where come from the environment (QUILLFEN_OCI_DRIVER, _ENDPOINT).
struct EngineConfig {
  // Bound on each engine call, all the paths it tries together, and on a
  // pull's silence; 0 or less: DefaultEngineTimeoutSec.
  int64_t TimeoutSec = 0;
};

inline constexpr int64_t DefaultEngineTimeoutSec = 30;
// Longer than this is no bound an operator means: the start fails.
inline constexpr int64_t EngineTimeoutLimitSec = 3600;
// EffectiveEngineTimeoutSec is the setting with its default applied.
inline int64_t EffectiveEngineTimeoutSec(const EngineConfig& e) {
  return e.TimeoutSec > 0 ? e.TimeoutSec : DefaultEngineTimeoutSec;
}

struct AgentConfig {
  std::string HostID;      // empty: detect
  std::string Hostname;    // default: the system host name
  std::string FQDN;        // empty: discover
  std::string InstanceID;  // empty: fresh at every start
  std::string Service;     // always the running service, whatever the file says
  // The members below are accepted and kept, but nothing reads them.
  std::string ControlPlaneURL;
  std::string ListenAddr;
  int64_t ListenPort = 0;
  int64_t HeartbeatIntervalSec = 0;
  std::string DataDir;
  std::string LogLevel;

  std::map<std::string, std::string> Labels;
  MCPConfig MCP;
  AuthConfig Auth;
  JailConfig Jail;
  EngineConfig Engine;
};

// DefaultAgent is the record every load starts from; Hostname is read from
// the system at the call (empty when it cannot be told).
AgentConfig DefaultAgent();

// DefaultListenFor is "127.0.0.1:<port>" from the family's port table, or
// "127.0.0.1:9740" for a service outside it.
std::string DefaultListenFor(std::string_view service);

// Decode reads one JSON object into `c`: member names match ignoring ASCII
// case, the last occurrence wins, unknown members are ignored, absent or null
// members keep what `c` holds, and a value of the wrong type fails.
Result<void> Decode(std::string_view text, AgentConfig& c);

// ReadOptionalFile reads a whole file; an empty path, or a missing file when
// `allowMissing`, gives no content. Errors name the path.
Result<std::optional<std::string>> ReadOptionalFile(const std::string& path, bool allowMissing);

// LoadJSON decodes the file at `path` over the defaults already in `target`,
// which is left untouched when there is no file to read. Any record with a
// Decode(text, record&) overload will do.
template <class T>
Result<void> LoadJSON(const std::string& path, T& target, bool allowMissing) {
  auto text = ReadOptionalFile(path, allowMissing);
  if (!text) return Fail(text.error());
  if (!*text) return {};
  return Decode(**text, target);
}

// LoadAgent is the service runner's loader: defaults for `service`, the
// file over them, then Normalize. A setting out of its range fails it.
Result<AgentConfig> LoadAgent(const std::string& path, std::string_view service,
                              bool allowMissing);

// Normalize fills empty fields with their defaults in place. Nothing is
// trimmed here.
void Normalize(AgentConfig& c);

}  // namespace quillfen::config

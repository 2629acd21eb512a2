/*
 * Builds the agent's settings in layers: built-in defaults, then the JSON file's members over
 * them, then limits, then repair of blank or too small values. LoadAgent drives that order, with
 * ReadOptionalFile and Decode reached through the header's LoadJSON. Decoding writes straight into
 * the record that already holds the defaults, so what the file leaves out keeps its value.
 * DefaultListenFor supplies a service's address, both before the file is read and after it, when
 * the file blanks the address or names the shared fallback.
 */
#include "config/config.h"

#include <array>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "base/netaddr.h"

namespace quillfen::config {
namespace {

constexpr std::string_view loopback = "127.0.0.1";
constexpr std::string_view defaultPath = "/mcp/sse";
constexpr std::string_view defaultLogLevel = "info";
constexpr int64_t defaultHeartbeatSec = 15;
// Serves two purposes: the address for a service outside the table, and the mark LoadAgent
// compares against to see that no address was chosen. The comparison is on the exact text, so
// "localhost:9740" would count as a choice.
constexpr std::string_view fallbackListen = "127.0.0.1:9740";
constexpr int64_t defaultParentChildrenMax = 256;

// The family's services, each on a port of its own; this program is "oci".
constexpr std::array<std::pair<std::string_view, int>, 14> listenPorts{{
    {"host", 9740},
    {"jail", 9741},
    {"vm", 9742},
    {"oci", 9743},
    {"zfs", 9744},
    {"pkg", 9745},
    {"network", 9746},
    {"firewall", 9747},
    {"services", 9748},
    {"users", 9749},
    {"logs", 9750},
    {"backup", 9751},
    {"certs", 9752},
    {"dns", 9753},
}};

}  // namespace

// Numbers not set here, such as MCP.MaxPulls and Engine.TimeoutSec, stay 0, which the Effective
// functions in the header turn into their defaults at the point of use.
AgentConfig DefaultAgent() {
  AgentConfig c;
  // A failed lookup is no error: Hostname stays empty, and Normalize asks the system once more if
  // the file gives none.
  if (auto h = SystemHostname()) c.Hostname = *h;
  c.ListenAddr = loopback;
  c.HeartbeatIntervalSec = defaultHeartbeatSec;
  c.LogLevel = defaultLogLevel;
  c.MCP.Listen = fallbackListen;
  c.MCP.Path = defaultPath;
  c.Jail.ParentChildrenMax = defaultParentChildrenMax;
  return c;
}

std::string DefaultListenFor(std::string_view service) {
  for (const auto& [name, port] : listenPorts)
    if (name == service) return std::string(loopback) + ":" + std::to_string(port);
  return std::string(fallbackListen);
}

namespace {

// decodeMCP reads the "mcp" section.
Result<void> decodeMCP(std::string_view raw, MCPConfig& m) {
  // Since unknown members are ignored, a setting added to MCPConfig but not listed here would be
  // dropped from the file without an error.
  return DecodeObject(raw, {
                               {"listen", &m.Listen},
                               {"path", &m.Path},
                               {"tlsCert", &m.TLSCert},
                               {"tlsKey", &m.TLSKey},
                               {"clientCAFile", &m.ClientCAFile},
                               {"endpoint", &m.Endpoint},
                               {"streamPath", &m.StreamPath},
                               {"allowedOrigins", &m.AllowedOrigins},
                               {"allowedHosts", &m.AllowedHosts},
                               {"auditTrail", &m.AuditTrail},
                               {"auditArgumentsFor", &m.AuditArgumentsFor},
                               {"sessionTtlSec", &m.SessionTTLSec},
                               {"keepAliveSec", &m.KeepAliveSec},
                               {"maxSessions", &m.MaxSessions},
                               {"maxListenStreams", &m.MaxListenStreams},
                               {"listenLifetimeSec", &m.ListenLifetimeSec},
                               {"readHeaderTimeoutSec", &m.ReadHeaderTimeoutSec},
                               {"bodyTimeoutSec", &m.BodyTimeoutSec},
                               {"writeTimeoutSec", &m.WriteTimeoutSec},
                               {"maxConnections", &m.MaxConnections},
                               {"readOnly", &m.ReadOnly},
                               {"maxPulls", &m.MaxPulls},
                               {"maxEngineCalls", &m.MaxEngineCalls},
                           });
}

}  // namespace

// Each section decodes into its own part of c, so {"mcp":{"path":"/x"}} changes the path and
// leaves the listen address as it was. The section functions hold references into c and are used
// only during this call.
Result<void> Decode(std::string_view text, AgentConfig& c) {
  MCPConfig& m = c.MCP;
  AuthConfig& a = c.Auth;
  const DecodeFunc mcp = [&m](std::string_view raw) { return decodeMCP(raw, m); };
  const DecodeFunc auth = [&a](std::string_view raw) {
    return DecodeObject(raw, {{"tokenFile", &a.TokenFile}, {"token", &a.Token}});
  };
  JailConfig& j = c.Jail;
  const DecodeFunc jail = [&j](std::string_view raw) {
    return DecodeObject(raw, {{"parentChildrenMax", &j.ParentChildrenMax},
                              {"createParent", &j.CreateParent}});
  };
  EngineConfig& e = c.Engine;
  const DecodeFunc engine = [&e](std::string_view raw) {
    return DecodeObject(raw, {{"timeoutSec", &e.TimeoutSec}});
  };
  return DecodeObject(text, {
                                {"hostId", &c.HostID},
                                {"hostname", &c.Hostname},
                                {"fqdn", &c.FQDN},
                                {"instanceId", &c.InstanceID},
                                {"service", &c.Service},
                                {"controlPlaneUrl", &c.ControlPlaneURL},
                                {"listenAddr", &c.ListenAddr},
                                {"listenPort", &c.ListenPort},
                                {"heartbeatIntervalSec", &c.HeartbeatIntervalSec},
                                {"dataDir", &c.DataDir},
                                {"logLevel", &c.LogLevel},
                                {"labels", &c.Labels},
                                {"mcp", mcp},
                                {"auth", auth},
                                {"jail", jail},
                                {"engine", engine},
                            });
}

// No content and empty content differ: a skipped file gives nullopt and LoadJSON keeps the
// defaults, while a file of zero bytes gives an empty string that is still decoded.
Result<std::optional<std::string>> ReadOptionalFile(const std::string& path, bool allowMissing) {
  if (path.empty()) return std::nullopt;
  auto text = ReadFile(path);
  if (!text) {
    // Only absence is forgiven; a file that exists but cannot be read fails the load even with
    // allowMissing.
    if (allowMissing && IsNotExist(text.error())) return std::nullopt;
    return Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

Result<AgentConfig> LoadAgent(const std::string& path, std::string_view service,
                              bool allowMissing) {
  AgentConfig c = DefaultAgent();
  c.Service = service;
  c.MCP.Listen = DefaultListenFor(service);
  if (auto r = LoadJSON(path, c, allowMissing); !r) return Fail(r.error());
  // The file may carry a "service" member, which Decode has just stored. Setting the caller's name
  // again keeps Normalize from choosing another service's port.
  c.Service = service;
  // Only the upper end is checked: 12 passes and 13 fails, while 0 or less passes and later means
  // DefaultMaxPulls. The two checks below work alike with their own limits.
  if (c.MCP.MaxPulls > MaxPullsLimit)
    return Fail("mcp.maxPulls " + std::to_string(c.MCP.MaxPulls) + " is over " +
                std::to_string(MaxPullsLimit) +
                ": pulls would leave too few of the 16 tool workers to the other tools");
  if (c.MCP.MaxEngineCalls > MaxEngineCallsLimit)
    return Fail("mcp.maxEngineCalls " + std::to_string(c.MCP.MaxEngineCalls) + " is over " +
                std::to_string(MaxEngineCallsLimit) +
                ": that many held engine calls would each keep a connection and their answers");
  if (c.Engine.TimeoutSec > EngineTimeoutLimitSec)
    return Fail("engine.timeoutSec " + std::to_string(c.Engine.TimeoutSec) + " is over " +
                std::to_string(EngineTimeoutLimitSec) +
                ": the bound on one exchange with the engine is at most an hour");
  Normalize(c);
  // The shared fallback port means "not chosen": the service gets its own.
  if (c.MCP.Listen.empty() || c.MCP.Listen == fallbackListen)
    c.MCP.Listen = DefaultListenFor(service);
  return c;
}

// Numbers below 1 count as unset, so a heartbeat of 0 or -5 becomes 15. Service must be set
// beforehand, because a blank MCP.Listen takes its port from it.
void Normalize(AgentConfig& c) {
  if (c.Hostname.empty()) c.Hostname = DefaultAgent().Hostname;
  if (c.ListenAddr.empty()) c.ListenAddr = loopback;
  if (c.HeartbeatIntervalSec < 1) c.HeartbeatIntervalSec = defaultHeartbeatSec;
  if (c.LogLevel.empty()) c.LogLevel = defaultLogLevel;
  if (c.MCP.Path.empty()) c.MCP.Path = defaultPath;
  if (c.MCP.Listen.empty()) c.MCP.Listen = DefaultListenFor(c.Service);
  if (c.Jail.ParentChildrenMax < 1) c.Jail.ParentChildrenMax = defaultParentChildrenMax;
}

}  // namespace quillfen::config

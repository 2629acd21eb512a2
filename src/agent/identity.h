// The documents that say who answers on this machine: the identity of this
// agent process, built once at start-up, and the registration, heartbeat and
// inventory envelope derived from it on demand. Plain values: copy freely;
// the runtime record guards the one shared identity.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "types/types.h"

namespace quillfen::agent {

using ServiceName = std::string;

// ResourceReport is a digest of the resources the service manages.
struct ResourceReport {
  std::map<std::string, int64_t> Counts;                  // by resource kind
  std::map<std::string, std::vector<std::string>> Samples;  // names, by resource kind
  types::EpochMs ReportedAtEpochMs = 0;

  bool Empty() const { return Counts.empty() && Samples.empty() && ReportedAtEpochMs == 0; }
};

struct Identity {
  std::string AgentID;     // SystemID/Service/InstanceID
  std::string SystemID;    // stable machine key
  std::string InstanceID;  // new for every start unless configured
  std::string HostID;      // always equal to SystemID
  std::string Hostname;
  std::string FQDN;
  ServiceName Service;
  std::string Version;
  std::string ProtocolVersion;  // "1"
  std::string Listen;           // the configured bind address
  std::string Endpoint;         // URL of the legacy event-stream path
  std::string MCPPath;          // legacy event-stream path
  std::string MCPStreamPath;    // Streamable HTTP path; empty when not advertised
  std::string StreamEndpoint;   // URL of the Streamable HTTP path
  std::string AdvertiseSource;  // how Endpoint was obtained
  int PID = 0;
  types::EpochMs StartedAtEpochMs = 0;
  std::vector<std::string> Capabilities;
  std::vector<std::string> ResourceKinds;
  ResourceReport Resources;  // the latest digest; written only when not Empty
  std::map<std::string, std::string> Labels;
};

struct Registration {
  agent::Identity Identity;
  types::EpochMs StartedAt = 0;  // when the document was built, not the process start
  std::string StartedAtRFC3339;
};

struct Heartbeat {
  std::string AgentID;
  std::string SystemID;
  std::string HostID;
  std::string Hostname;
  ServiceName Service;
  std::string InstanceID;
  std::string Listen;
  std::string Endpoint;
  types::EpochMs TS = 0;  // when the heartbeat was built
  double Load1 = 0;
  int64_t UptimeSec = 0;
  int PID = 0;
  ResourceReport Resources;
  std::map<std::string, json::value> Extra;
};

// IdentityOptions are the service's own facts and the configured values that
// shape its identity. Every configured value may be empty: the machine is
// asked, or the value derived, instead.
struct IdentityOptions {
  ServiceName Service;
  std::string Version;
  std::string HostID;
  std::string Hostname;
  std::string FQDN;
  std::string InstanceID;
  std::string Listen;      // the bind address, as configured
  std::string Endpoint;    // the advertised URL of the event-stream path
  std::string Path;        // the event-stream path; empty: /mcp/sse
  std::string StreamPath;  // the Streamable HTTP path; empty: derived from Path
  std::map<std::string, std::string> Labels;
};

// BuildIdentity assembles the identity from the options and what the machine
// reports; it may log warnings about the advertised endpoint. The identity's
// labels are the configured ones with "systemId" and "hostId" set to the
// effective system identifier.
Identity BuildIdentity(const IdentityOptions& opts);

// DefaultCapabilities is the capability table of a service (a fresh list on
// every call): the order its capabilities are advertised in. BuildIdentity
// starts from it; the runner narrows it to AdvertisedCapabilities once the
// tools are registered.
std::vector<std::string> DefaultCapabilities(std::string_view service);
// AdvertisedCapabilities are the names of the registered `tools` that the
// service advertises: those in its table in the table's order, a table entry
// without a tool left out, then any other tool in name order, so a new tool
// needs no table entry. Tools that only describe the agent (agent.identity,
// agent.register) or judge an action before it is taken (<kind>.preflight)
// are not capabilities.
std::vector<std::string> AdvertisedCapabilities(std::string_view service,
                                                std::vector<std::string> tools);
// ResourceKindsFor lists the kinds of resource a service manages, if any.
std::vector<std::string> ResourceKindsFor(std::string_view service);

Registration NewRegistration(Identity id);
Heartbeat NewHeartbeat(const Identity& id, const ResourceReport& report);
// InventoryJSON wraps one listing of resources with who listed them, built
// in `sp`: the identity, its keys repeated at the top, the time, `kind` (left
// out when empty), `count` as the caller counted it, and `items` (null is
// written as null).
json::value InventoryJSON(const Identity& id, std::string_view kind, json::value items,
                          int64_t count, json::storage_ptr sp = {});

// NowRFC3339 is the current UTC time with up to nine fractional digits.
std::string NowRFC3339();

// MCPServerInfo is the server information MCP clients receive at
// initialisation: fifteen entries, all present even when empty.
std::map<std::string, std::string> MCPServerInfo(const Identity& id);
// WhoAmI is the self-description of the ping tool: fifteen entries in byte
// order of their names, built in `sp`.
json::object WhoAmI(const Identity& id, json::storage_ptr sp = {});

void tag_invoke(json::value_from_tag, json::value& v, const ResourceReport& r);
void tag_invoke(json::value_from_tag, json::value& v, const Identity& id);
void tag_invoke(json::value_from_tag, json::value& v, const Registration& r);
void tag_invoke(json::value_from_tag, json::value& v, const Heartbeat& h);

}  // namespace quillfen::agent

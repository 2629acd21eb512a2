/*
 * Turns an Identity into the forms in which it leaves the agent: registration and heartbeat
 * records, a flat string map and JSON objects. The record builders add times and defaults, and the
 * tag_invoke overloads are the Boost.JSON conversion hooks that write the records out. A
 * Registration nests its Identity whole, while a Heartbeat copies selected fields from it. No
 * state is kept between calls.
 */
#include "agent/identity.h"

#include <chrono>

#include "base/timefmt.h"

namespace quillfen::agent {
namespace {

// An empty digest is left out altogether, never written as {}.
void putResources(json::object& o, const ResourceReport& r) {
  if (!r.Empty()) Put(o, "resources", r);
}

}  // namespace

// Takes the identity by value, so the protocol default "1" is set on the copy and the caller's
// object is left alone. StartedAtEpochMs inside the identity is not touched; the start time goes
// into the registration itself.
Registration NewRegistration(Identity id) {
  if (id.ProtocolVersion.empty()) id.ProtocolVersion = "1";
  Registration r{.Identity = std::move(id)};
  // The two start times come from separate clock reads and can differ slightly.
  r.StartedAt = types::NowEpochMs();
  r.StartedAtRFC3339 = NowRFC3339();
  return r;
}

Heartbeat NewHeartbeat(const Identity& id, const ResourceReport& report) {
  // Works on a copy, because the report is the caller's and may need a time stamp.
  ResourceReport resources = report;
  // A time set by the reporter is kept. A report with neither counts nor samples stays unstamped,
  // so a time alone does not make it look filled.
  if (resources.ReportedAtEpochMs == 0 && (!report.Counts.empty() || !report.Samples.empty()))
    resources.ReportedAtEpochMs = types::NowEpochMs();
  return Heartbeat{
      .AgentID = id.AgentID,
      .SystemID = id.SystemID,
      .HostID = id.HostID,
      .Hostname = id.Hostname,
      .Service = id.Service,
      .InstanceID = id.InstanceID,
      .Listen = id.Listen,
      .Endpoint = id.Endpoint,
      .TS = types::NowEpochMs(),
      .PID = id.PID,
      .Resources = std::move(resources),
  };
}

std::string NowRFC3339() { return FormatRFC3339Nano(std::chrono::system_clock::now()); }

// Unset fields appear as empty strings here, unlike in the Identity JSON, which leaves many of
// them out. For service "oci" the name is "quillfen-oci".
std::map<std::string, std::string> MCPServerInfo(const Identity& id) {
  return {
      {"name", "quillfen-" + id.Service},
      {"version", id.Version},
      {"systemId", id.SystemID},
      {"hostId", id.HostID},
      {"hostname", id.Hostname},
      {"fqdn", id.FQDN},
      {"agentId", id.AgentID},
      {"service", id.Service},
      {"instanceId", id.InstanceID},
      {"endpoint", id.Endpoint},
      {"listen", id.Listen},
      {"mcpPath", id.MCPPath},
      {"mcpStreamPath", id.MCPStreamPath},
      {"streamEndpoint", id.StreamEndpoint},
      {"advertiseSource", id.AdvertiseSource},
  };
}

json::object WhoAmI(const Identity& id, json::storage_ptr sp) {
  json::object o(std::move(sp));
  // Matches the 15 fields below, so the object allocates its table once; raise it when adding a
  // field.
  o.reserve(15);
  o.emplace("advertiseSource", id.AdvertiseSource);
  o.emplace("agentId", id.AgentID);
  o.emplace("endpoint", id.Endpoint);
  o.emplace("fqdn", id.FQDN);
  o.emplace("hostId", id.HostID);
  o.emplace("hostname", id.Hostname);
  o.emplace("instanceId", id.InstanceID);
  o.emplace("listen", id.Listen);
  o.emplace("mcpPath", id.MCPPath);
  o.emplace("mcpStreamPath", id.MCPStreamPath);
  o.emplace("pid", id.PID);
  o.emplace("service", id.Service);
  o.emplace("streamEndpoint", id.StreamEndpoint);
  o.emplace("systemId", id.SystemID);
  o.emplace("version", id.Version);
  return o;
}

void tag_invoke(json::value_from_tag, json::value& v, const ResourceReport& r) {
  // Building on the target's own storage lets the final assignment move the object; with different
  // storage Boost.JSON would copy it. The other overloads do the same.
  json::object o(v.storage());
  PutOmitEmpty(o, "counts", r.Counts);
  PutOmitEmpty(o, "samples", r.Samples);
  PutOmitEmpty(o, "reportedAtEpochMs", r.ReportedAtEpochMs);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Identity& id) {
  json::object o(v.storage());
  Put(o, "agentId", id.AgentID);
  Put(o, "systemId", id.SystemID);
  Put(o, "instanceId", id.InstanceID);
  Put(o, "hostId", id.HostID);
  Put(o, "hostname", id.Hostname);
  PutOmitEmpty(o, "fqdn", id.FQDN);
  Put(o, "service", id.Service);
  Put(o, "version", id.Version);
  Put(o, "protocolVersion", id.ProtocolVersion);
  PutOmitEmpty(o, "listen", id.Listen);
  PutOmitEmpty(o, "endpoint", id.Endpoint);
  PutOmitEmpty(o, "mcpPath", id.MCPPath);
  PutOmitEmpty(o, "mcpStreamPath", id.MCPStreamPath);
  PutOmitEmpty(o, "streamEndpoint", id.StreamEndpoint);
  PutOmitEmpty(o, "advertiseSource", id.AdvertiseSource);
  PutOmitEmpty(o, "pid", id.PID);
  PutOmitEmpty(o, "startedAtEpochMs", id.StartedAtEpochMs);
  // Written even when empty, so a reader can count on the key, unlike resourceKinds below.
  Put(o, "capabilities", id.Capabilities);
  PutOmitEmpty(o, "resourceKinds", id.ResourceKinds);
  putResources(o, id.Resources);
  PutOmitEmpty(o, "labels", id.Labels);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Registration& r) {
  json::object o(v.storage());
  Put(o, "identity", r.Identity);
  // The keys differ from the member names: StartedAt, in milliseconds, goes out as
  // "startedAtEpochMs", and the text form takes "startedAt".
  Put(o, "startedAtEpochMs", r.StartedAt);
  PutOmitEmpty(o, "startedAt", r.StartedAtRFC3339);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Heartbeat& h) {
  json::object o(v.storage());
  Put(o, "agentId", h.AgentID);
  Put(o, "systemId", h.SystemID);
  Put(o, "hostId", h.HostID);
  PutOmitEmpty(o, "hostname", h.Hostname);
  Put(o, "service", h.Service);
  PutOmitEmpty(o, "instanceId", h.InstanceID);
  PutOmitEmpty(o, "listen", h.Listen);
  PutOmitEmpty(o, "endpoint", h.Endpoint);
  Put(o, "ts", h.TS);
  PutOmitEmpty(o, "load1", h.Load1);
  PutOmitEmpty(o, "uptimeSec", h.UptimeSec);
  PutOmitEmpty(o, "pid", h.PID);
  putResources(o, h.Resources);
  PutOmitEmpty(o, "extra", h.Extra);
  v = std::move(o);
}

// The count comes from the caller and is not compared with the number of items. The identifiers
// stand at the top level as well as inside "agent", so a reader need not open the nested object.
json::value InventoryJSON(const Identity& id, std::string_view kind, json::value items,
                          int64_t count, json::storage_ptr sp) {
  json::object o(std::move(sp));
  Put(o, "agent", id);
  Put(o, "systemId", id.SystemID);
  Put(o, "hostId", id.HostID);
  Put(o, "hostname", id.Hostname);
  Put(o, "agentId", id.AgentID);
  Put(o, "service", id.Service);
  Put(o, "fetchedAtEpochMs", types::NowEpochMs());
  PutOmitEmpty(o, "kind", kind);
  Put(o, "count", count);
  // The items are moved in without copying only if they use the same storage as sp.
  o.insert_or_assign("items", std::move(items));
  return o;
}

}  // namespace quillfen::agent

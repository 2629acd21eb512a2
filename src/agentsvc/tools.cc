/*
 * Builds the answers and output schemas of the agent tools and files each tool through Register.
 * Ping and health read the identity from the Runtime and answer at once; heartbeat, identity and
 * registration go through `refreshed`, which awaits RefreshResources and then has documentOf
 * choose the document. The closures share one Runtime through a shared_ptr, which keeps it alive
 * as long as a handler exists. Answers and their schemas are written separately, so a member added
 * to one must be added to the other by hand.
 */
#include "agentsvc/tools.h"

#include <map>
#include <utility>

#include "agent/identity.h"
#include "agentsvc/outputs.h"
#include "agentsvc/runtime.h"
#include "agentsvc/tooldoc.h"
#include "health/health.h"

namespace quillfen::agentsvc {
namespace {

// Names the members clients will see in prose; nothing ties the text to pingSchema, so a renamed
// member has to be changed in both.
constexpr std::string_view pingDescription =
    "Liveness check for this host agent.\n\n"
    "Call first after connecting to verify bearer auth and identify which system answered.\n"
    "Returns systemId (which FreeBSD machine), agentId (systemId/service/instanceId), hostId, "
    "hostname, FQDN, service, listen, endpoint, PID.\n"
    "In a fleet of many hosts, systemId distinguishes identical service MCPs.\n"
    "No arguments.";

constexpr std::string_view healthDescription =
    "Process health snapshot (uptime-style status for monitoring).\n\n"
    "Returns service name, version, systemId/hostId, and identity details. Use for probes; use "
    "agent.heartbeat when you also need a resource digest (counts/samples).\n"
    "No arguments.";

constexpr std::string_view heartbeatDescription =
    "Heartbeat with live resource digest for fleet control planes.\n\n"
    "Refreshes host resource counts/samples (e.g. jail count, VM names) via the service "
    "reporter, then returns a heartbeat envelope with agent identity + digest.\n"
    "Prefer this over agent.health when registering or polling inventory summaries.\n"
    "No arguments.";

constexpr std::string_view identityDescription =
    "Full agent identity document for this MCP process on its FreeBSD system.\n\n"
    "Returns systemId (stable machine key), hostId (same as systemId), hostname, FQDN, service, "
    "instanceId, agentId (systemId/service/instanceId), listen/endpoint, capabilities, labels, "
    "and the latest resource digest (refreshed on call).\n"
    "Fleet clients use systemId to group agents on the same host and agentId for this process.\n"
    "No arguments.";

constexpr std::string_view registerDescription =
    "Registration document for the Quillfen control plane.\n\n"
    "Builds the payload a host agent would send when joining a fleet (identity + capabilities + "
    "resource digest). Useful for debugging enrollment and admin WIRE flows.\n"
    "No arguments.";

// The preamble ends in a blank so the service's hint follows it directly.
constexpr std::string_view instructionsPreamble =
    "Always start with agent.ping (auth + which system). This MCP is bound to one FreeBSD "
    "system: systemId/hostId identify the machine; agentId is systemId/service/instanceId for "
    "this process. Many hosts run the same service type \u2014 use systemId to tell them apart. "
    "Tools are grouped by prefix. Open tools/list and read each tool's description: it says "
    "what to fill, where ids come from, and enums for constrained fields. ";

// Returns views of string literals, which stay valid for the whole run. "oci" gets the container
// hint; "OCI" or an empty name gets the general one.
std::string_view instructionsAddition(std::string_view service) {
  if (service == "oci")
    return "Containers: container.list \u2192 get/create/start/stop/delete. "
           "Images: image.list / registry.probe first; pull/remove use reference from list.";
  return "Use domain *.list tools before mutating resources.";
}

json::value ping(const Runtime& rt) {
  // The answer lives in one block of its own, not in a few dozen small ones.
  json::storage_ptr block = json::make_shared_resource<json::monotonic_resource>(2048);
  json::object who = agent::WhoAmI(rt.ID(), block);
  // "pong" joins the names in its byte-order place.
  json::object out(block);
  // Room for "pong" as well: a table that grew would leave its old copy unused in the block, since
  // a monotonic resource frees nothing until it is destroyed.
  out.reserve(who.size() + 1);
  bool placed = false;
  for (auto& m : who) {
    // Relies on `who` arriving in byte order: "pong" goes in just before the first name that sorts
    // after it. With the members pingSchema lists, that is after "pid" and before "service".
    if (!placed && m.key() > "pong") placed = out.emplace("pong", true).second;
    // Both objects use the same block, so the value is moved over without copying its text.
    out.emplace(m.key(), std::move(m.value()));
  }
  // Covers an identity in which no name sorts after "pong", an empty one included.
  if (!placed) out.emplace("pong", true);
  // The returned value takes over the object's storage, whose counted pointer keeps the block
  // alive after this function's own is gone.
  return out;
}

json::value healthReport(const Runtime& rt, const std::string& service,
                         const std::string& version) {
  // One copy serves every field below, so hostId and the details describe the same identity.
  const agent::Identity id = rt.ID();
  health::Report r = health::OK(service, version);
  r.HostID = id.HostID;
  r.Details = {{"systemId", id.SystemID},
               {"agentId", id.AgentID},
               {"hostname", id.Hostname},
               {"endpoint", id.Endpoint},
               {"service", id.Service}};
  return json::value_from(r);
}

// document is one of the three documents above; each refreshes the report
// first.
enum class document { heartbeat, identity, registration };

// Only the heartbeat uses `report`. The other two take what rt.ID() returns at this point, which
// is why the refresh has to come before this call.
json::value documentOf(Runtime& rt, document d, const agent::ResourceReport& report) {
  switch (d) {
    case document::heartbeat:
      return json::value_from(agent::NewHeartbeat(rt.ID(), report));
    case document::identity:
      return json::value_from(rt.ID());
    case document::registration:
      break;
  }
  return json::value_from(agent::NewRegistration(rt.ID()));
}

// refreshed answers a document without holding a worker while the engine
// is asked for the report; a cancelled call answers nothing, as its report
// may be cut short.
boost::asio::awaitable<Result<json::value>> refreshed(std::shared_ptr<Runtime> rt, document d,
                                                      const ToolCall& call) {
  // `rt` is held by value in this frame, so the Runtime outlives the wait; `call` is a reference
  // that the caller's frame must keep alive.
  const agent::ResourceReport report = co_await rt->RefreshResources(call.Ctx);
  // Checked after the wait, since the cancellation may come during it. A context without a call
  // gives null and counts as not cancelled.
  if (const mcp::Call* c = mcp::CallOf(call.Ctx); c != nullptr && c->Cancelled())
    co_return Fail("agentsvc: cancelled");
  co_return documentOf(*rt, d, report);
}

// pingSchema: who answered, every member always written, and "pong".
json::object pingSchema() {
  json::object p;
  std::vector<std::string> all;
  for (std::string_view text :
       {"systemId", "hostId", "hostname", "fqdn", "service", "instanceId", "agentId", "listen",
        "endpoint", "mcpPath", "mcpStreamPath", "streamEndpoint", "advertiseSource", "version"})
    p[text] = Typed("string");
  p["pid"] = Typed("integer");
  p["pong"] = Typed("boolean");
  // Taken from the finished object, so the list matches the properties without a second copy of
  // the names; it must be filled before `p` is moved away.
  for (const auto& m : p) all.emplace_back(m.key());
  return Shape(std::move(p), all);
}

json::object healthSchema() {
  // hostId, version and details are described but left out of the second list, unlike in
  // pingSchema, which lists every member.
  return Shape({{"status", Typed("string")},
                {"service", Typed("string")},
                {"hostId", Typed("string")},
                {"version", Typed("string")},
                {"checkedAt", Typed("string")},
                {"details", MapOf(Typed("string"))}},
               {"status", "service", "checkedAt"});
}

}  // namespace

void RegisterAgentTools(mcp::Registry& registry, std::shared_ptr<Runtime> rt,
                        std::string service, std::string version) {
  // All five only read; refreshing the resource digest changes nothing on the host.
  // Ping and health read the identity from memory and are quick; the other
  // three refresh the resource report, which may ask the engine.
  const auto tool = [&registry](std::string_view name, std::string_view description,
                                std::string title, json::object output, bool quick,
                                Handler handler) {
    // Params stay empty, so the schema is EmptyObjectSchema, and as none of the handlers calls
    // Decode, arguments of any shape are ignored.
    Register(registry, {.Name = std::string(name),
                        .Description = std::string(description),
                        .Annotations = mcp::ReadOnlyTool(std::move(title)),
                        .OutputSchema = std::move(output),
                        .Quick = quick,
                        .Handler = std::move(handler)});
  };
  // Makes a handler for one document; `d` and `rt` are captured by value because the handler runs
  // long after this function has returned.
  const auto refreshedDocument = [rt](document d) -> Handler {
    return [rt, d](const ToolCall& call) { return refreshed(rt, d, call); };
  };
  tool("agent.ping", pingDescription, "Ping agent", pingSchema(), true,
       FromMemory([rt](const ToolCall&) -> Result<json::value> { return ping(*rt); }));
  // The texts are moved into the closure, so `service` and `version` are not to be used after this
  // statement.
  tool("agent.health", healthDescription, "Agent health", healthSchema(), true,
       FromMemory([rt, service = std::move(service), version = std::move(version)](
                      const ToolCall&) -> Result<json::value> {
         return healthReport(*rt, service, version);
       }));
  // Not quick, as the handler waits for the resource report and can be cancelled while it does.
  tool("agent.heartbeat", heartbeatDescription, "Agent heartbeat", HeartbeatSchema(), false,
       refreshedDocument(document::heartbeat));
  tool("agent.identity", identityDescription, "Agent identity", IdentitySchema(), false,
       refreshedDocument(document::identity));
  tool("agent.register", registerDescription, "Agent registration document",
       RegistrationSchema(), false, refreshedDocument(document::registration));
}

std::string serviceInstructions(std::string_view service) {
  std::string text(instructionsPreamble);
  text += instructionsAddition(service);
  return text;
}

}  // namespace quillfen::agentsvc

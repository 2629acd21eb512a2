#include "agentsvc/outputs.h"

namespace quillfen::agentsvc {

json::object Typed(std::string_view type) { return {{"type", type}}; }

json::object ListOf(json::object item) { return {{"type", "array"}, {"items", std::move(item)}}; }

json::object MapOf(json::object value) {
  return {{"type", "object"}, {"additionalProperties", std::move(value)}};
}

json::object Shape(json::object properties, const std::vector<std::string>& required) {
  json::object s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) {
    json::array names;
    for (const std::string& name : required) names.emplace_back(name);
    s["required"] = std::move(names);
  }
  return s;
}

namespace {

// resourcesSchema is the resource digest, written only when not empty.
json::object resourcesSchema() {
  return Shape({{"counts", MapOf(Typed("integer"))},
                {"samples", MapOf(ListOf(Typed("string")))},
                {"reportedAtEpochMs", Typed("integer")}},
               {});
}

}  // namespace

json::object IdentitySchema() {
  json::object p;
  for (std::string_view text :
       {"agentId", "systemId", "instanceId", "hostId", "hostname", "fqdn", "service", "version",
        "protocolVersion", "listen", "endpoint", "mcpPath", "mcpStreamPath", "streamEndpoint",
        "advertiseSource"})
    p[text] = Typed("string");
  p["pid"] = Typed("integer");
  p["startedAtEpochMs"] = Typed("integer");
  p["capabilities"] = ListOf(Typed("string"));
  p["resourceKinds"] = ListOf(Typed("string"));
  p["resources"] = resourcesSchema();
  p["labels"] = MapOf(Typed("string"));
  return Shape(std::move(p), {"agentId", "systemId", "instanceId", "hostId", "hostname", "service",
                              "version", "protocolVersion", "capabilities"});
}

json::object HeartbeatSchema() {
  json::object p;
  for (std::string_view text : {"agentId", "systemId", "hostId", "hostname", "service",
                                "instanceId", "listen", "endpoint"})
    p[text] = Typed("string");
  p["ts"] = Typed("integer");
  p["load1"] = Typed("number");
  p["uptimeSec"] = Typed("integer");
  p["pid"] = Typed("integer");
  p["resources"] = resourcesSchema();
  p["extra"] = Typed("object");
  return Shape(std::move(p), {"agentId", "systemId", "hostId", "service", "ts"});
}

json::object RegistrationSchema() {
  return Shape({{"identity", IdentitySchema()},
                {"startedAtEpochMs", Typed("integer")},
                {"startedAt", Typed("string")}},
               {"identity", "startedAtEpochMs"});
}

json::object InventorySchema(json::object items) {
  json::object p{{"agent", IdentitySchema()}};
  for (std::string_view text : {"systemId", "hostId", "hostname", "agentId", "service", "kind"})
    p[text] = Typed("string");
  p["fetchedAtEpochMs"] = Typed("integer");
  p["count"] = Typed("integer");
  p["items"] = std::move(items);
  return Shape(std::move(p), {"agent", "systemId", "hostId", "hostname", "agentId", "service",
                              "fetchedAtEpochMs", "count", "items"});
}

json::object TaskSchema() {
  json::object p;
  for (std::string_view text :
       {"id", "name", "action", "status", "actor", "note", "errorCode", "errorMessage"})
    p[text] = Typed("string");
  p["progressPercent"] = Typed("number");
  p["startedEpochMs"] = Typed("integer");
  p["finishedEpochMs"] = Typed("integer");
  p["target"] = Shape({{"kind", Typed("string")}, {"id", Typed("string")}}, {"kind", "id"});
  return Shape(std::move(p), {"id", "action", "status", "target"});
}

json::object ReceiptSchema(json::object more) {
  std::vector<std::string> required = {"agent", "task"};
  for (const auto& m : more) required.emplace_back(m.key());
  more["agent"] = IdentitySchema();
  more["task"] = TaskSchema();
  return Shape(std::move(more), required);
}

}  // namespace quillfen::agentsvc

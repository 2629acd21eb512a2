// The shapes of the catalogue's records, for the tools' output schemas.
#include "agentsvc/outputs.h"
#include "ocitools/tools.h"

namespace quillfen::ocitools {

using agentsvc::ListOf;
using agentsvc::Shape;
using agentsvc::Typed;

namespace {

// metaMembers are the members Meta writes at the top of a record.
json::object metaMembers() {
  return {{"id", Typed("string")},
          {"name", Typed("string")},
          {"hostId", Typed("string")},
          {"host", Typed("string")},
          {"version", Typed("string")},
          {"tags", ListOf(Typed("string"))},
          {"description", Typed("string")},
          {"createdEpochMs", Typed("integer")}};
}

}  // namespace

json::object ContainerSchema() {
  json::object p = metaMembers();
  for (std::string_view text : {"image", "imageRegistry", "status"}) p[text] = Typed("string");
  p["ports"] = ListOf(Shape({{"container", Typed("integer")},
                             {"host", Typed("integer")},
                             {"protocol", Typed("string")}},
                            {"container", "host", "protocol"}));
  p["cpuPercent"] = Typed("number");
  for (std::string_view n : {"memBytes", "uptimeSec", "restartCount", "lastRestartEpochMs"})
    p[n] = Typed("integer");
  p["metrics"] = Typed("object");
  return Shape(std::move(p), {"id", "name", "image", "status"});
}

json::object ImageSchema() {
  json::object p = metaMembers();
  for (std::string_view text : {"reference", "digest", "os", "arch", "parent", "runtime"})
    p[text] = Typed("string");
  p["sizeBytes"] = Typed("integer");
  p["names"] = ListOf(Typed("string"));
  p["pulledAtEpochMs"] = Typed("integer");
  return Shape(std::move(p), {"id", "name", "reference"});
}

json::object PreflightAnswerSchema() {
  const json::object message =
      Shape({{"key", Typed("string")}, {"params", agentsvc::MapOf(Typed("string"))}}, {"key"});
  const json::object finding = Shape({{"id", Typed("string")},
                                      {"status", Typed("string")},
                                      {"message", message},
                                      {"impact", Typed("string")},
                                      {"detail", message},
                                      {"remediation", message}},
                                     {"id", "message"});
  json::object preflight = Shape({{"viable", Typed("boolean")},
                                  {"blockers", ListOf(finding)},
                                  {"warnings", ListOf(finding)},
                                  {"checks", ListOf(finding)},
                                  {"ttlMs", Typed("integer")},
                                  {"fetchedAt", Typed("integer")}},
                                 {"viable", "blockers", "warnings", "checks", "ttlMs", "fetchedAt"});
  return Shape({{"agent", agentsvc::IdentitySchema()}, {"preflight", std::move(preflight)}},
               {"agent", "preflight"});
}

json::object ProbeSchema() {
  return Shape({{"agent", agentsvc::IdentitySchema()},
                {"backend", Typed("string")},
                {"ok", Typed("boolean")},
                {"error", Typed("string")}},
               {"agent", "ok"});
}

}  // namespace quillfen::ocitools

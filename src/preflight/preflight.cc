/*
 * Builds the stock go answer and turns pre-flight records into JSON. Each conversion fills a local
 * object member by member and moves it into the output value last. A Result hands over its three
 * lists whole, and their elements are the types that have conversions of their own here.
 */
#include "preflight/preflight.h"

namespace quillfen::preflight {

Result OK() {
  Result r;
  r.Viable = true;
  r.Checks.push_back(
      Check{.ID = "default", .Status = "PASS", .Message = {.Key = "common.success"}});
  r.TTLMs = 30000;
  r.FetchedAt = types::NowEpochMs();
  return r;
}

void tag_invoke(json::value_from_tag, json::value& v, const Check& c) {
  json::object o;
  Put(o, "id", c.ID);
  Put(o, "status", c.Status);
  Put(o, "message", c.Message);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Warning& w) {
  json::object o;
  Put(o, "id", w.ID);
  Put(o, "message", w.Message);
  // Goes through the omitting form, unlike the id and message, because a warning may carry no
  // impact text.
  PutOmitEmpty(o, "impact", w.Impact);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Blocker& b) {
  json::object o;
  Put(o, "id", b.ID);
  Put(o, "message", b.Message);
  // Detail and remediation are optional in the struct, so a blocker without them is still
  // complete.
  PutOmitEmpty(o, "detail", b.Detail);
  PutOmitEmpty(o, "remediation", b.Remediation);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Result& r) {
  json::object o;
  Put(o, "viable", r.Viable);
  Put(o, "blockers", r.Blockers);
  Put(o, "warnings", r.Warnings);
  Put(o, "checks", r.Checks);
  Put(o, "ttlMs", r.TTLMs);
  Put(o, "fetchedAt", r.FetchedAt);
  v = std::move(o);
}

}  // namespace quillfen::preflight

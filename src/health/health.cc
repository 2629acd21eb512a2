/*
 * Makes the agent's health record, stamped with the current time as text, and converts it to JSON.
 */
#include "health/health.h"

#include <chrono>

#include "base/timefmt.h"

namespace quillfen::health {

Report OK(std::string service, std::string version) {
  return Report{.Status = std::string(StatusOK),
                .Service = std::move(service),
                .Version = std::move(version),
                .CheckedAt = FormatRFC3339Nano(std::chrono::system_clock::now())};
}

void tag_invoke(json::value_from_tag, json::value& v, const Report& r) {
  // Uses the default storage, so the assignment to v copies the members if v was given a different
  // one.
  json::object o;
  Put(o, "status", r.Status);
  Put(o, "service", r.Service);
  PutOmitEmpty(o, "hostId", r.HostID);
  PutOmitEmpty(o, "version", r.Version);
  Put(o, "checkedAt", r.CheckedAt);
  PutOmitEmpty(o, "details", r.Details);
  v = std::move(o);
}

}  // namespace quillfen::health

// The health record the agent reports about itself. Pure values.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace quillfen::health {

using Status = std::string;
inline constexpr std::string_view StatusOK = "ok";

struct Report {
  health::Status Status;
  std::string Service;
  std::string HostID;
  std::string Version;
  std::string CheckedAt;  // RFC 3339, UTC, up to nine fractional digits
  std::map<std::string, std::string> Details;
};

// OK reports the service healthy as of now; HostID and Details are left for
// the caller.
Report OK(std::string service, std::string version);

void tag_invoke(json::value_from_tag, json::value& v, const Report& r);

}  // namespace quillfen::health

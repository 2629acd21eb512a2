// Host, instance and agent identifiers. The system identifier (hostId) is a
// stable key of the machine, shared by every service agent on it and kept
// across restarts; the instance identifier is new for every start; the agent
// identifier joins the two around the service name. Computed once on the
// start-up thread while the identity is built.
#pragma once

#include <string>
#include <string_view>

namespace quillfen::agent {

// DetectHostID never fails: in a jail it hashes the parent's host UUID with
// the jail's host name; otherwise it prefers the host-ID file, then the
// kernel host UUID, then a hash of the host name. An empty hostname means
// the system's own.
std::string DetectHostID(std::string_view hostname);

// BuildAgentID joins "system/service/instance", standing in "unknown-system"
// and "unknown-instance" for blank identifiers.
std::string BuildAgentID(std::string_view systemID, std::string_view service,
                         std::string_view instanceID);

// NewInstanceID mints a fresh, time-ordered instance identifier.
std::string NewInstanceID();

}  // namespace quillfen::agent

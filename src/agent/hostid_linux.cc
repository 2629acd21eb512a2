#include "agent/internal.h"

namespace quillfen::agent {

// Linux has neither sysctl, and its sysctl program would only fail on them,
// so these report the absence without starting a child: identity falls
// through to the host-ID file and the host-name hash.

Result<std::string> platformReadHostUUID() {
  return Fail("agent: kern.hostuuid is not available on this platform");
}

Result<std::string> platformReadJailed() {
  return Fail("agent: security.jail.jailed is not available on this platform");
}

}  // namespace quillfen::agent

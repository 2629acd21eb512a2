/*
 * Reads the host UUID and jail flag, running sysctl once for each.
 */
#include "agent/internal.h"

namespace quillfen::agent {

Result<std::string> platformReadHostUUID() { return readSysctl("kern.hostuuid"); }

Result<std::string> platformReadJailed() { return readSysctl("security.jail.jailed"); }

}  // namespace quillfen::agent

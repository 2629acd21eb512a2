/*
 * Supplies the system calls, file paths and lookup budget that identity detection goes through, in
 * one table built on first use and shared by its callers.
 */
#include "agent/internal.h"

namespace quillfen::agent {

Hooks defaultHooks() {
  return Hooks{
      .readHostUUID = platformReadHostUUID,
      .readJailed = platformReadJailed,
      .platformHostID = detectPlatformHostID,
      .hostIDFile = "/etc/hostid",
      .lookupHost = realLookupHost,
      .interfaceAddrs = realInterfaceAddrs,
      .resolvConf = "/etc/resolv.conf",
      .lookupBudget = std::chrono::seconds(1),
  };
}

Hooks& hooks() {
  static Hooks h = defaultHooks();
  return h;
}

}  // namespace quillfen::agent

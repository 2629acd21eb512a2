// OCI containers on this host are jails whose names carry an OCI prefix
// ("oci.", "oci-" or "oci_"). This package lists, reads, creates and stops
// them through the jail layer and maps each jail onto the shared Container
// record. It keeps no state; the jails are the state.
//
// The jail layer is reached through three hooks so the container rules can
// run against a substitute. The hooks are set before any tool runs (tests
// replace them between cases, never while calls are in flight) and only read
// afterwards; every function may be called from many threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"
#include "hostsys/jail/jail.h"

namespace quillfen::hostsys::oci {

// isOCIName: the first four bytes are exactly "oci.", "oci-" or "oci_".
bool isOCIName(std::string_view name);

// List answers the OCI containers in the jail layer's order; empty when no
// jail qualifies. The jail layer's error comes back unchanged.
Result<std::vector<domain::Container>> List();
// Get answers the first container whose ID, else whose Name, equals id
// exactly (no prefix is added), or "container %q not found".
Result<domain::Container> Get(std::string_view id);
// Create asks the jail layer for a persistent jail, prefixing a name that
// is not an OCI name with "oci.".
Result<domain::Container> Create(std::string_view name, std::string_view path,
                                 std::string_view hostname);
// Stop removes the jail, with the same prefix rule as Create.
Result<void> Stop(std::string_view name);

// The jail layer as this package reaches it.
struct JailHooks {
  std::function<Result<std::vector<jail::Jail>>()> List;
  std::function<Result<jail::Jail>(const jail::CreateSpec&)> Create;
  std::function<Result<void>(std::string_view name)> Stop;
};
// Hooks start as the jail layer's own List, Create and Stop.
extern JailHooks Hooks;

}  // namespace quillfen::hostsys::oci

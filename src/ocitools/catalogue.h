// The OCI service's own tools: what turns the shared service runner into the
// OCI agent. Twelve tools (containers as jails carrying an OCI prefix, images
// through the engine manager, an engine probe and a container pre-flight)
// and the resource reporter behind the agent's heartbeat digest. The entry
// hands registerTools and reportResources to the runner as its hooks.
//
// Threads: handlers and the reporter run on the tool pool, many at once.
// They share only the engine manager, opened once per process on first use
// and then read-only, and the runtime, which guards itself.
#pragma once

#include "agentsvc/runtime.h"
#include "base/error.h"
#include "hostsys/ociapi/manager.h"
#include "mcp/registry.h"

namespace quillfen::ocitools {

// registerTools adds the twelve tools; every handler holds `rt`, which must
// outlive the registry's use of them. It never fails.
Result<void> registerTools(agentsvc::Runtime& rt, mcp::Registry& registry);

// reportResources counts and samples (the first 8 names) the OCI containers
// and the images; a side that cannot be read counts 0 with no samples.
agent::ResourceReport reportResources(agentsvc::Runtime& rt);

// getOCIManager opens the engine manager on its first call, from
// QUILLFEN_OCI_DRIVER and QUILLFEN_OCI_ENDPOINT, and answers that same
// manager or error for the life of the process: an engine socket created
// later is used only after a restart.
Result<hostsys::ociapi::ManagerPtr> getOCIManager();

// The image reference the tool descriptions give as an example.
inline constexpr std::string_view ExampleImage =
    "registry.example.org/freebsd/freebsd-runtime:14.3";

}  // namespace quillfen::ocitools

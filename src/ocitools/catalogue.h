// The OCI service's own tools: what turns the shared service runner into the
// OCI agent. Its tools (containers as jails carrying an OCI prefix, images
// through the engine, an engine probe and a container pre-flight) and the
// resource reporter behind the agent's heartbeat digest. The entry makes one
// Catalogue and hands its Register and Report to the runner as its hooks.
//
// Threads: handlers and the reporter run on the tool pool or are awaited on
// the I/O thread, many at once.
// They share only the catalogue's engine, opened on first use and then
// read-only, its containers, read-only, and the runtime, which guards itself.
#pragma once

#include <memory>

#include "agentsvc/runtime.h"
#include "base/error.h"
#include "config/config.h"
#include "hostsys/jail/jail.h"
#include "hostsys/oci/oci.h"
#include "mcp/registry.h"
#include "ocitools/engine.h"

namespace quillfen::ocitools {

class Catalogue {
 public:
  // The containers are the jails of `jails`: the host's layer in the agent,
  // a stand-in of its own in a test.
  explicit Catalogue(hostsys::jail::LayerPtr jails);

  // Register makes the engine from `engine` (nothing is opened yet) and the
  // containers under the `parent` settings, and adds the kinds' tools; every
  // handler holds `rt`, which must outlive the registry's use of them.
  // Called once, before serving. It never fails.
  Result<void> Register(agentsvc::Runtime& rt, mcp::Registry& registry, EngineSettings engine,
                        hostsys::oci::ParentSettings parent);

  // DescribeParent says how the parent jail of the containers stands under
  // `parent`, for -check and the start-up log.
  hostsys::oci::ParentState DescribeParent(hostsys::oci::ParentSettings parent) const;

  // Report counts and samples (the first 8 names) the OCI containers and the
  // images; a side that cannot be read counts 0 with no samples, as do the
  // images before Register. It is awaited on the caller's executor: the
  // jails are listed on the call's workers (in place for a context without
  // them), the images awaited.
  boost::asio::awaitable<agent::ResourceReport> Report(agentsvc::Runtime& rt,
                                                       const mcp::RequestContext& ctx) const;

 private:
  hostsys::jail::LayerPtr jails_;
  std::shared_ptr<Engine> engine_;  // set by Register, before any reader
  // Register replaces it with one under the configured parent settings,
  // before any tool runs; until then it serves Report, which needs none.
  std::shared_ptr<const hostsys::oci::Containers> containers_;
};

// ParentSettingsFor reads the parent settings from the "jail" section.
hostsys::oci::ParentSettings ParentSettingsFor(const config::AgentConfig& cfg);

// The image reference the tool descriptions give as an example.
inline constexpr std::string_view ExampleImage =
    "registry.example.org/freebsd/freebsd-runtime:14.3";

}  // namespace quillfen::ocitools

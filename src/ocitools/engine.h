// Engine is the image engine as the OCI tools reach it: made by the tool
// registration from a driver, an endpoint and a timeout, and opened on its
// first use. What that first open answers, a manager or an error, is kept
// for the engine's life: an engine socket created later is used only after
// a restart, and the operator learns why from the kept error.
//
// Threads: Manager may be called from any number of threads at once;
// concurrent first calls wait for the one opening. The manager it answers
// is safe for concurrent use.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "hostsys/ociapi/manager.h"

namespace quillfen::ocitools {

struct EngineSettings {
  std::string Driver;    // "", "auto", "podman" or "libpod"
  std::string Endpoint;  // empty: the engine variables, then the default socket
  hostsys::ociapi::Duration Timeout{};  // each exchange; zero or less: 30 s
};

// EngineSettingsFor reads QUILLFEN_OCI_DRIVER and QUILLFEN_OCI_ENDPOINT, once
// per call, and takes the timeout from the configuration.
EngineSettings EngineSettingsFor(const config::AgentConfig& cfg);

class Engine {
 public:
  explicit Engine(EngineSettings settings) : settings_(std::move(settings)) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Manager opens the engine on the first call and answers that same
  // manager or error on every call after.
  Result<hostsys::ociapi::ManagerPtr> Manager();

  const EngineSettings& Settings() const { return settings_; }

 private:
  const EngineSettings settings_;
  std::once_flag once_;
  std::optional<Result<hostsys::ociapi::ManagerPtr>> opened_;  // set once, under once_
};

}  // namespace quillfen::ocitools

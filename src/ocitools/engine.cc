/*
 * Takes the engine's driver and endpoint from the environment and its timeout from the
 * configuration, then opens the manager on first demand.
 */
#include "ocitools/engine.h"

#include <chrono>
#include <cstdlib>

namespace quillfen::ocitools {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

EngineSettings EngineSettingsFor(const config::AgentConfig& cfg) {
  return {.Driver = env("QUILLFEN_OCI_DRIVER"),
          .Endpoint = env("QUILLFEN_OCI_ENDPOINT"),
          .Timeout = std::chrono::seconds(config::EffectiveEngineTimeoutSec(cfg.Engine))};
}

Result<hostsys::ociapi::ManagerPtr> Engine::Manager() {
  // Concurrent first callers wait for one open; the result it returns, even an error, serves all
  // later calls.
  std::call_once(once_, [this] {
    opened_ = hostsys::ociapi::Open(settings_.Driver, settings_.Endpoint, settings_.Timeout);
  });
  return *opened_;
}

}  // namespace quillfen::ocitools

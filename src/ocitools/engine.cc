/*
 * Reads the engine's settings and guards the way to its manager: Hold opens the engine through
 * Manager first and only then takes a slot through Call, so a failed open uses up no place.
 */
#include "ocitools/engine.h"

#include <chrono>
#include <cstdlib>

namespace quillfen::ocitools {
namespace {

std::string env(const char* name) {
  // An unset variable reads as empty, because a string must not be built from a null pointer.
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

EngineSettings EngineSettingsFor(const config::AgentConfig& cfg) {
  return {.Driver = env("QUILLFEN_OCI_DRIVER"),
          .Endpoint = env("QUILLFEN_OCI_ENDPOINT"),
          .Timeout = std::chrono::seconds(config::EffectiveEngineTimeoutSec(cfg.Engine)),
          .MaxCalls = config::EffectiveMaxEngineCalls(cfg.MCP)};
}

// `settings_` is declared before `calls_`, so it is already filled when the bound is read from it.
// A MaxCalls of 0 or -1 gives the default.
Engine::Engine(EngineSettings settings)
    : settings_(std::move(settings)),
      calls_(settings_.MaxCalls > 0 ? settings_.MaxCalls : config::DefaultMaxEngineCalls) {}

Result<CallSlots::Slot> Engine::Call() {
  CallSlots::Slot slot = calls_.Take();
  if (!slot)
    return Fail("too many engine calls in progress: at most " + std::to_string(calls_.Cap()) +
                " run at once; try again when one has finished");
  return slot;
}

Result<Engine::Held> Engine::Hold() {
  auto m = Manager();
  if (!m) return Fail(m.error());
  auto slot = Call();
  if (!slot) return Fail(slot.error());
  return Held{.Manager = std::move(*m), .Slot = std::move(*slot)};
}

Result<hostsys::ociapi::ManagerPtr> Engine::Manager() {
  std::call_once(once_, [this] {
    opened_ = hostsys::ociapi::Open(settings_.Driver, settings_.Endpoint, settings_.Timeout);
  });
  return *opened_;
}

}  // namespace quillfen::ocitools

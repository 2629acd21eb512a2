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
#include <utility>
#include <string>

#include "base/error.h"
#include "config/config.h"
#include "hostsys/ociapi/manager.h"

namespace quillfen::ocitools {

struct EngineSettings {
  std::string Driver;    // "", "auto", "podman" or "libpod"
  std::string Endpoint;  // empty: the engine variables, then the default socket
  hostsys::ociapi::Duration Timeout{};  // each call; zero or less: 30 s
  int64_t MaxCalls = 0;  // calls other than pulls at once; zero or less: the default
};

// CallSlots bounds how many calls of one kind run at once: one over the
// bound is refused at once rather than queued, so a caller learns it now
// and nothing piles up behind an engine that stopped answering.
class CallSlots {
 public:
  explicit CallSlots(int64_t cap) : cap_(cap) {}
  CallSlots(const CallSlots&) = delete;
  CallSlots& operator=(const CallSlots&) = delete;

  // Slot is one call's place, given back when it goes.
  class Slot {
   public:
    explicit Slot(CallSlots* owner) : owner_(owner) {}
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ == nullptr) return;
      std::lock_guard lock(owner_->mu_);
      --owner_->used_;
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    CallSlots* owner_;
  };
  // Take answers a held slot, or an empty one when all are taken.
  Slot Take() {
    std::lock_guard lock(mu_);
    if (used_ >= cap_) return Slot(nullptr);
    ++used_;
    return Slot(this);
  }
  int64_t Cap() const { return cap_; }

 private:
  const int64_t cap_;
  std::mutex mu_;  // guards used_
  int64_t used_ = 0;
};

// EngineSettingsFor reads QUILLFEN_OCI_DRIVER and QUILLFEN_OCI_ENDPOINT, once
// per call, and takes the timeout from the configuration.
EngineSettings EngineSettingsFor(const config::AgentConfig& cfg);

class Engine {
 public:
  explicit Engine(EngineSettings settings);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Manager opens the engine on the first call and answers that same
  // manager or error on every call after.
  Result<hostsys::ociapi::ManagerPtr> Manager();

  const EngineSettings& Settings() const { return settings_; }

  // Call takes the place of one engine call other than a pull, or fails
  // with the tool error for one over the bound.
  Result<CallSlots::Slot> Call();

  // Held is the engine as one call other than a pull uses it: the manager,
  // and the call's place, kept for as long as the call asks.
  struct Held {
    hostsys::ociapi::ManagerPtr Manager;
    CallSlots::Slot Slot;
  };
  // Hold opens the engine and takes a place for one call: the engine's
  // error, or the bound's.
  Result<Held> Hold();

 private:
  const EngineSettings settings_;
  CallSlots calls_;
  std::once_flag once_;
  std::optional<Result<hostsys::ociapi::ManagerPtr>> opened_;  // set once, under once_
};

}  // namespace quillfen::ocitools

// Runtime is the per-process record every tool handler shares: the loaded
// configuration, this process's identity and the latest resource digest.
// The service runner builds one at start-up and keeps it for the life of the
// process; handlers hold it by shared pointer.
//
// Thread rules: every method may be called from any number of request
// threads at once. The lock guards the identity and the report and is held
// only to copy, store or write them out, never while the reporter runs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/identity.h"
#include "base/json.h"
#include "base/mutex.h"
#include "config/config.h"
#include "mcp/agentctx.h"

namespace quillfen::agentsvc {

class Runtime;

// ResourceReporter computes a fresh digest of the resources the service
// manages. It is awaited on the caller's executor, waits for the engine
// there and hands what blocks to the call's workers; it runs without the
// runtime's lock and may call its accessors.
using ResourceReporter = std::function<boost::asio::awaitable<agent::ResourceReport>(
    Runtime&, const mcp::RequestContext& ctx)>;

// AgentStamp is what a service's records carry to say where they come from.
struct AgentStamp {
  std::string HostID;
  std::string Hostname;
  std::string AgentID;
};

class Runtime {
 public:
  // `cfg` holds the effective host ID, host name and instance ID; `reporter`
  // may be empty, and then the digest stays empty.
  Runtime(config::AgentConfig cfg, agent::Identity identity, ResourceReporter reporter);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const config::AgentConfig Cfg;  // never written after construction

  // ID is a copy of the identity whose Resources is the latest report.
  agent::Identity ID() const;
  // RefreshResources runs the reporter for the call of `ctx` and stores
  // what it returned. Two refreshes may run at once: the later store wins,
  // and each caller gets the report it computed. A report of a call
  // cancelled meanwhile is not stored: its engine side may be cut short.
  // Without a reporter it answers an empty report and changes nothing.
  boost::asio::awaitable<agent::ResourceReport> RefreshResources(const mcp::RequestContext& ctx);
  // Envelope wraps one listing in an inventory envelope, built in `sp` from
  // the identity in place: a listing's answer needs no copy of it.
  json::value Envelope(std::string_view kind, json::value items, int64_t count,
                       json::storage_ptr sp = {}) const;
  AgentStamp Stamp() const;

  // ReplaceIdentity stores a changed identity; the runner uses it once,
  // before serving, to stop advertising a disabled stream endpoint. The
  // stored report stays the authority for Resources.
  void ReplaceIdentity(agent::Identity identity);

 private:
  mutable SharedMutex mu_;
  agent::Identity identity_ GUARDED_BY(mu_);      // Resources always equals report_
  agent::ResourceReport report_ GUARDED_BY(mu_);  // empty until the first refresh
  void store(const agent::ResourceReport& report) EXCLUDES(mu_);

  const ResourceReporter reporter_;
};

}  // namespace quillfen::agentsvc

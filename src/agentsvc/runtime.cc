/*
 * Keeps one identity and one resource report in step for concurrent handlers. Every write ends by
 * copying the report into the identity, so readers under the shared lock need only the identity.
 */
#include "agentsvc/runtime.h"

#include <utility>

namespace quillfen::agentsvc {

Runtime::Runtime(config::AgentConfig cfg, agent::Identity identity, ResourceReporter reporter)
    : Cfg(std::move(cfg)), identity_(std::move(identity)), reporter_(std::move(reporter)) {
  // Replaces whatever Resources the given identity carried with the still empty report.
  identity_.Resources = report_;
}

agent::Identity Runtime::ID() const {
  ReaderLock lock(mu_);
  return identity_;  // its Resources are kept equal to report_
}

boost::asio::awaitable<agent::ResourceReport> Runtime::RefreshResources(
    const mcp::RequestContext& ctx) {
  if (!reporter_) co_return agent::ResourceReport{};
  agent::ResourceReport report = co_await reporter_(*this, ctx);
  const mcp::Call* call = mcp::CallOf(ctx);
  // A context without a call cannot be cancelled, so its report is stored; an exception from the
  // reporter skips this and keeps the previous report.
  if (call == nullptr || !call->Cancelled()) store(report);
  co_return report;
}

void Runtime::store(const agent::ResourceReport& report) {
  WriterLock lock(mu_);
  report_ = report;
  identity_.Resources = report;
}

json::value Runtime::Envelope(std::string_view kind, json::value items, int64_t count,
                              json::storage_ptr sp) const {
  ReaderLock lock(mu_);
  return agent::InventoryJSON(identity_, kind, std::move(items), count, std::move(sp));
}

AgentStamp Runtime::Stamp() const {
  ReaderLock lock(mu_);
  return AgentStamp{
      .HostID = identity_.HostID, .Hostname = identity_.Hostname, .AgentID = identity_.AgentID};
}

void Runtime::ReplaceIdentity(agent::Identity identity) {
  WriterLock lock(mu_);
  identity_ = std::move(identity);
  // Otherwise the Resources in the caller's identity, perhaps older than the last refresh, would
  // be served.
  identity_.Resources = report_;
}

}  // namespace quillfen::agentsvc

#include "agentsvc/runtime.h"

#include <utility>

namespace quillfen::agentsvc {

Runtime::Runtime(config::AgentConfig cfg, agent::Identity identity, ResourceReporter reporter,
                 AsyncResourceReporter asyncReporter)
    : Cfg(std::move(cfg)),
      identity_(std::move(identity)),
      reporter_(std::move(reporter)),
      asyncReporter_(std::move(asyncReporter)) {
  identity_.Resources = report_;
}

agent::Identity Runtime::ID() const {
  ReaderLock lock(mu_);
  return identity_;  // its Resources are kept equal to report_
}

agent::ResourceReport Runtime::RefreshResources() {
  if (!reporter_) return {};
  agent::ResourceReport report = reporter_(*this);
  store(report);
  return report;
}

boost::asio::awaitable<agent::ResourceReport> Runtime::RefreshResourcesAsync(
    const mcp::RequestContext& ctx) {
  agent::ResourceReport report;
  if (asyncReporter_)
    report = co_await asyncReporter_(*this, ctx);
  else if (reporter_)
    co_await mcp::OffLoop(ctx, [&] { report = reporter_(*this); });
  else
    co_return report;
  const mcp::Call* call = mcp::CallOf(ctx);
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
  identity_.Resources = report_;
}

}  // namespace quillfen::agentsvc

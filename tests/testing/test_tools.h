// A few tools for exercising the server end to end, shared by the
// integration tests, the interoperability test server and the benchmark.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"
#include "mcp/agentctx.h"
#include "mcp/registry.h"

namespace quillfen::mcp::testing {

// OnWorkers makes a tool of a body that blocks (waits for a cancel, reports
// progress as it goes): it runs on the call's workers, as such a body must.
using blockingBody = std::function<Result<json::value>(const RequestContext&, std::string_view)>;
inline boost::asio::awaitable<Result<json::value>> runOnWorkers(const blockingBody& body,
                                                                const RequestContext& ctx,
                                                                std::string_view args) {
  Result<json::value> out;
  co_await OffLoop(ctx, [&] { out = body(ctx, args); });
  co_return out;
}
template <class F>
ToolHandler OnWorkers(F f) {
  blockingBody body = [f = std::move(f)](const RequestContext& ctx, std::string_view args) {
    if constexpr (std::is_invocable_v<const F&, const RequestContext&, std::string_view>)
      return f(ctx, args);
    else
      return f(args);
  };
  return [body = std::move(body)](const RequestContext& ctx, std::string_view args) {
    return runOnWorkers(body, ctx, args);
  };
}

// RegisterTestTools adds:
//   echo:  answers {"echo": <its arguments>}
//   fail:  always fails with "boom"
//   about: a fixed record of about 300 bytes, the size of a typical small
//          answer; quick, as an in-memory tool of the agent is
inline void RegisterTestTools(Registry& r) {
  r.Register("echo", "Answer the arguments back.", nullptr,
             AtOnce([](std::string_view args) -> Result<json::value> {
               auto v = ParseJSON(args);
               if (!v) return Fail(v.error());
               json::object o;
               o["echo"] = std::move(*v);
               return json::value(std::move(o));
             }));
  r.Register("fail", "Always fail.", nullptr,
             AtOnce([](std::string_view) -> Result<json::value> { return Fail("boom"); }));
  r.Register("about", "Describe this test server.", nullptr,
             AtOnce([](std::string_view) -> Result<json::value> {
               json::object o;
               o["service"] = "quillfen-testserver";
               o["summary"] =
                   "A small server built from the protocol library for interoperability "
                   "tests and load measurements. It registers three tools: echo, fail and "
                   "about. None of them touches the host.";
               o["tools"] = json::array{"echo", "fail", "about"};
               o["version"] = 1;
               return json::value(std::move(o));
             }),
             std::nullopt, true);
}

}  // namespace quillfen::mcp::testing

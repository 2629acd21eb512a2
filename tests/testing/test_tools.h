// A few tools for exercising the server end to end, shared by the
// integration tests, the interoperability test server and the benchmark.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "mcp/registry.h"

namespace quillfen::mcp::testing {

// RegisterTestTools adds:
//   echo:  answers {"echo": <its arguments>}
//   fail:  always fails with "boom"
//   about: a fixed record of about 300 bytes, the size of a typical small
//          answer; quick, as an in-memory tool of the agent is
inline void RegisterTestTools(Registry& r) {
  r.Register("echo", "Answer the arguments back.", nullptr,
             [](std::string_view args) -> Result<json::value> {
               auto v = ParseJSON(args);
               if (!v) return Fail(v.error());
               json::object o;
               o["echo"] = std::move(*v);
               return json::value(std::move(o));
             });
  r.Register("fail", "Always fail.", nullptr,
             [](std::string_view) -> Result<json::value> { return Fail("boom"); });
  r.Register("about", "Describe this test server.", nullptr,
             [](std::string_view) -> Result<json::value> {
               json::object o;
               o["service"] = "quillfen-testserver";
               o["summary"] =
                   "A small server built from the protocol library for interoperability "
                   "tests and load measurements. It registers three tools: echo, fail and "
                   "about. None of them touches the host.";
               o["tools"] = json::array{"echo", "fail", "about"};
               o["version"] = 1;
               return json::value(std::move(o));
             },
             std::nullopt, true);
}

}  // namespace quillfen::mcp::testing

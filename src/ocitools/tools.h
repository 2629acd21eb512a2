// The tools of the catalogue, one function per tool, each answering the
// tool's record with its handler. A kind's file lists its tools in
// registration order, so a new tool is one function and one entry there.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "agentsvc/outputs.h"
#include "agentsvc/runtime.h"
#include "agentsvc/tooldoc.h"
#include "hostsys/oci/oci.h"
#include "mcp/agentctx.h"
#include "ocitools/engine.h"

namespace quillfen::ocitools {

// Toolbox is what handlers may hold: the runtime (outliving the registry's
// use of the tools), the catalogue's engine and its containers.
struct Toolbox {
  agentsvc::Runtime& Runtime;
  std::shared_ptr<ocitools::Engine> Engine;
  std::shared_ptr<const hostsys::oci::Containers> Containers;
};

using ToolFunc = agentsvc::Spec (*)(const Toolbox& box);

// Receipts and status objects are maps: their members come out in byte
// order of the keys.
using answer = std::map<std::string, json::value>;

// OffloaderFor hands the engine client's large decodes to the workers of
// the call `ctx` carries.
inline hostsys::ociapi::Offloader OffloaderFor(const mcp::RequestContext& ctx) {
  return [&ctx](std::function<void()> work) { return mcp::OffLoop(ctx, std::move(work)); };
}

inline json::value identity(const agentsvc::Runtime& rt) { return json::value_from(rt.ID()); }

// AnswerArena holds the JSON form of one answer: its hundred-odd small
// blocks come from a few large ones, which go with the answer.
inline json::storage_ptr AnswerArena() {
  return json::make_shared_resource<json::monotonic_resource>(8 << 10);
}

// RemovalHint is the hint of the tools that take a container or image away.
inline mcp::ToolAnnotations RemovalHint(std::string title) {
  return {.Title = std::move(title),
          .ReadOnlyHint = false,
          .DestructiveHint = true,
          .IdempotentHint = true,
          .OpenWorldHint = false};
}

// stamped writes where a record comes from into it.
template <class Record>
Record stamped(const agentsvc::Runtime& rt, Record r) {
  const agentsvc::AgentStamp s = rt.Stamp();
  r.Meta.Stamp(s.HostID, s.Hostname);
  return r;
}

// The shapes of the records the tools answer with (schemas.cc).
json::object ContainerSchema();
json::object ImageSchema();
json::object PreflightAnswerSchema();
json::object ProbeSchema();

std::span<const ToolFunc> ContainerTools();
std::span<const ToolFunc> ImageTools();

// setUpImages prepares the process for the image tools' large answers; the
// registration calls it once.
void setUpImages();

}  // namespace quillfen::ocitools

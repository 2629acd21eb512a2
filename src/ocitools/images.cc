// The image tools: listing, inspecting, pulling and removing images, and the
// engine probe, all through the catalogue's engine.
#include <sys/mman.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <new>

#include "agentsvc/tools_helpers.h"
#include "ocitools/catalogue.h"
#include "ocitools/tools.h"

namespace quillfen::ocitools {
namespace {

namespace net = boost::asio;
namespace ociapi = hostsys::ociapi;
using agentsvc::Spec;
using agentsvc::ToolCall;

const std::string imageExample = std::string(ExampleImage);

agentsvc::Param imageID() {
  return agentsvc::IDParam("Image id or reference",
                           "From image.list: use id or reference (e.g. \"" + imageExample + "\").");
}

// pagesResource takes blocks straight from the system and hands each back
// the moment it is freed.
class pagesResource final : public json::memory_resource {
  void* do_allocate(std::size_t n, std::size_t) override {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();  // what operator new does
    return p;
  }
  void do_deallocate(void* p, std::size_t n, std::size_t) override { ::munmap(p, n); }
  bool do_is_equal(const json::memory_resource& o) const noexcept override { return this == &o; }
};

// listingArena holds the JSON form of one image listing, which can run to
// megabytes in tens of thousands of small blocks. It lives as long as the
// answer that uses it and then leaves all at once, where small blocks freed
// one by one would stay with the process.
json::storage_ptr listingArena() {
  static pagesResource pages;
  return json::make_shared_resource<json::monotonic_resource>(64 << 10, json::storage_ptr(&pages));
}

// bigListing is the image count above which a listing is built in its own
// arena and memory is given back after it.
constexpr size_t bigListing = 64;
// bigAnswer is the size of the text the images carry above which their
// answer is built and written out on a worker: a few images of huge names
// (an engine that misbehaves) take as long as thousands of ordinary ones.
constexpr size_t bigAnswer = 64 << 10;

size_t textBytes(const domain::Image& img) {
  size_t n = img.Meta.ID.size() + img.Reference.size() + img.Digest.size() + img.OS.size() +
             img.Arch.size();
  for (const std::string& name : img.Names) n += name.size();
  return n;
}

// buildsLong: building and writing out the answer of these images would
// hold up the I/O thread.
bool buildsLong(const std::vector<domain::Image>& images) {
  if (images.size() > bigListing) return true;
  size_t n = 0;
  for (const domain::Image& img : images)
    if ((n += textBytes(img)) > bigAnswer) return true;
  return false;
}

// giveBackMemory hands freed memory back to the system: glibc keeps freed
// small blocks for reuse, and those of thousands of image records would
// otherwise stay with the process.
void giveBackMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// listingAnswer is image.list's answer. A listing may hold thousands of
// images, so each record is dropped as soon as its JSON form is made, and
// the envelope takes that form as it is, not a copy.
json::value listingAnswer(const agentsvc::Runtime& rt, std::vector<domain::Image> images) {
  const agentsvc::AgentStamp s = rt.Stamp();
  // A few images fit the heap's free lists; pages of their own and a trim
  // would cost more than the listing itself.
  const bool big = images.size() > bigListing;
  const json::storage_ptr arena = big ? listingArena() : AnswerArena();
  json::array items(arena);
  items.reserve(images.size());
  for (domain::Image& img : images) {
    img.Meta.Stamp(s.HostID, s.Hostname);
    items.push_back(json::value_from(img, arena));
    img = {};
  }
  images = {};
  const auto count = static_cast<int64_t>(items.size());
  json::value listing = rt.Envelope("image", std::move(items), count, arena);
  if (big) giveBackMemory();
  return listing;
}

// cancelled: the call's cancel, not the engine, ended its wait, so an empty
// answer would be a wrong one.
bool cancelled(const ToolCall& call) {
  const mcp::Call* c = mcp::CallOf(call.Ctx);
  return c != nullptr && c->Cancelled();
}

// Image tools ask the engine only while they hold one of its call slots;
// over the bound they fail, image.list included: an empty listing would
// claim there are no images.
net::awaitable<Result<json::value>> listImagesAwaiting(const ToolCall& call,
                                                       const agentsvc::Runtime& rt,
                                                       std::shared_ptr<Engine> engine) {
  std::vector<domain::Image> images;
  if (auto m = engine->Manager(); m) {
    auto slot = engine->Call();
    if (!slot) co_return Fail(slot.error());
    auto listed = co_await (*m)->ListImages(OffloaderFor(call.Ctx));
    if (listed)
      images = std::move(*listed);
    else if (cancelled(call))
      co_return Fail(listed.error());
  }
  json::value answer;
  const auto build = [&] { answer = listingAnswer(rt, std::move(images)); };
  // A listing of thousands takes long enough to build and write out that it
  // would hold up every connection the I/O thread serves.
  if (buildsLong(images))
    co_await mcp::OffLoop(call.Ctx, build);
  else
    build();
  co_return answer;
}

// image.list is soft: without an engine it answers an empty listing.
Spec imageList(const Toolbox& box) {
  return {
      .Name = "image.list",
      .Description = "List local OCI images via ociapi.Manager (default: Libpod REST "
                     "socket).\n\nSTART HERE for images. Backend is replaceable "
                     "(QUILLFEN_OCI_DRIVER); not a shell CLI.\nIf the engine is down, returns an "
                     "empty list (soft).\nNo arguments.",
      .Annotations = mcp::ReadOnlyTool("List images"),
      .OutputSchema = agentsvc::InventorySchema(agentsvc::ListOf(ImageSchema())),
      .Handler = [&rt = box.Runtime, engine = box.Engine](const ToolCall& call) {
        return listImagesAwaiting(call, rt, engine);
      },
  };
}

json::value inspectAnswer(const agentsvc::Runtime& rt, domain::Image img) {
  const json::storage_ptr arena = AnswerArena();
  return rt.Envelope("image", json::value_from(stamped(rt, std::move(img)), arena), 1, arena);
}

net::awaitable<Result<json::value>> inspectImageAwaiting(const ToolCall& call,
                                                         const agentsvc::Runtime& rt,
                                                         std::shared_ptr<Engine> engine) {
  auto args = call.Decode();
  if (!args) co_return Fail(args.error());
  auto held = engine->Hold();
  if (!held) co_return Fail(held.error());
  auto img = co_await held->Manager->InspectImage(args->Text("id"), OffloaderFor(call.Ctx));
  if (!img) co_return Fail(img.error());
  json::value answer;
  const auto build = [&] { answer = inspectAnswer(rt, std::move(*img)); };
  if (textBytes(*img) > bigAnswer)
    co_await mcp::OffLoop(call.Ctx, build);
  else
    build();
  co_return answer;
}

Spec imageInspect(const Toolbox& box) {
  return {
      .Name = "image.inspect",
      .Description = "Inspect a local image by id or reference via ociapi.Manager.\n\nid from "
                     "image.list.",
      .Params = {imageID()},
      .Annotations = mcp::ReadOnlyTool("Inspect image"),
      .OutputSchema = agentsvc::InventorySchema(ImageSchema()),
      .Handler = [&rt = box.Runtime, engine = box.Engine](const ToolCall& call) {
        return inspectImageAwaiting(call, rt, engine);
      },
  };
}

net::awaitable<Result<json::value>> imageHistoryAwaiting(const ToolCall& call,
                                                         const agentsvc::Runtime& rt,
                                                         std::shared_ptr<Engine> engine) {
  auto args = call.Decode();
  if (!args) co_return Fail(args.error());
  auto held = engine->Hold();
  if (!held) co_return Fail(held.error());
  auto layers = co_await held->Manager->ImageHistory(args->Text("id"), OffloaderFor(call.Ctx));
  if (!layers) co_return Fail(layers.error());
  const json::storage_ptr arena = AnswerArena();
  const auto count = static_cast<int64_t>(layers->size());
  co_return rt.Envelope("layer", json::value_from(*layers, arena), count, arena);
}

// image.history: how an image was made, a step per layer, newest first.
Spec imageHistory(const Toolbox& box) {
  using agentsvc::Typed;
  json::object layer = agentsvc::Shape({{"id", Typed("string")},
                                        {"createdAtEpochMs", Typed("integer")},
                                        {"createdBy", Typed("string")},
                                        {"sizeBytes", Typed("integer")},
                                        {"comment", Typed("string")}},
                                       {"id", "createdAtEpochMs", "createdBy", "sizeBytes"});
  return {
      .Name = "image.history",
      .Description = "Show how a local image was built, one step per layer, newest first, via "
                     "ociapi.Manager.\n\nid from image.list. Each step: layer id (\"<missing>\" "
                     "for a step without a layer of its own), creation time, the command that "
                     "made it, its size and comment.",
      .Params = {imageID()},
      .Annotations = mcp::ReadOnlyTool("Image history"),
      .OutputSchema = agentsvc::InventorySchema(agentsvc::ListOf(std::move(layer))),
      .Handler = [&rt = box.Runtime, engine = box.Engine](const ToolCall& call) {
        return imageHistoryAwaiting(call, rt, engine);
      },
  };
}

// A pull holds a tool worker for as long as its download takes; unbounded
// (mcp.maxPulls), a few slow or abandoned pulls would take every worker and
// leave the quick tools queued behind them. One over the bound fails at
// once instead of waiting.
// pullWatch lets the client follow the pull's progress lines and cancel it.
ociapi::PullWatch pullWatch(const mcp::RequestContext& ctx) {
  mcp::Call* call = mcp::CallOf(ctx);
  if (call == nullptr) return {};
  return {.OnProgress = [call](std::string_view line) { call->Progress(line); },
          .CancelFd = call->CancelFd()};
}

// The engine judges the reference (an empty one included), after the engine
// is known to be there: the schema's mark only advises.
Spec imagePull(const Toolbox& box) {
  auto slots = std::make_shared<CallSlots>(config::EffectiveMaxPulls(box.Runtime.Cfg.MCP));
  return {
      .Name = "image.pull",
      .Description = "Pull an image via ociapi.Manager (not CLI).\n\nreference = full image "
                     "ref, e.g. \"" + imageExample + "\".",
      .Params = {{.Name = "reference",
                  .Help = "Image reference to pull.",
                  .Required = true,
                  .Advisory = true}},
      // Pulling reaches a registry outside this host.
      .Annotations = mcp::ToolAnnotations{.Title = "Pull image",
                                          .ReadOnlyHint = false,
                                          .DestructiveHint = false,
                                          .IdempotentHint = true,
                                          .OpenWorldHint = true},
      .OutputSchema = agentsvc::ReceiptSchema({{"image", ImageSchema()}}),
      // The pull's stream blocks: it runs on the workers, at most maxPulls at once.
      .Handler = agentsvc::OnWorkers([&rt = box.Runtime, engine = box.Engine,
                                      slots](const ToolCall& call) -> Result<json::value> {
        auto args = call.Decode();
        if (!args) return Fail(args.error());
        const std::string& reference = args->Text("reference");
        auto m = engine->Manager();
        if (!m) return Fail(m.error());
        const CallSlots::Slot held = slots->Take();
        if (!held)
          return Fail("too many pulls in progress: at most " + std::to_string(slots->Cap()) +
                      " run at once; try again when one has finished");
        auto img = (*m)->PullImage({.Reference = reference}, pullWatch(call.Ctx));
        if (!img) return Fail(img.error());
        return json::value_from(answer{
            {"agent", identity(rt)},
            {"image", json::value_from(stamped(rt, std::move(*img)))},
            {"task", json::value_from(agentsvc::AcceptedTask("image.pull", reference))},
        });
      }),
  };
}

json::value removalReceipt(const agentsvc::Runtime& rt, const std::string& id) {
  return json::value_from(answer{
      {"agent", identity(rt)},
      {"task", json::value_from(agentsvc::AcceptedTask("image.remove", id))},
  });
}

net::awaitable<Result<json::value>> removeImageAwaiting(const ToolCall& call,
                                                        const agentsvc::Runtime& rt,
                                                        std::shared_ptr<Engine> engine) {
  auto args = call.Decode();
  if (!args) co_return Fail(args.error());
  const std::string id = args->Text("id");
  auto held = engine->Hold();
  if (!held) co_return Fail(held.error());
  Result<void> removed = co_await held->Manager->RemoveImage(id, {});
  if (!removed) co_return Fail(removed.error());
  co_return removalReceipt(rt, id);
}

Spec imageRemove(const Toolbox& box) {
  return {
      .Name = "image.remove",
      .Description = "Remove a local image via ociapi.Manager.\n\nid = image id or reference "
                     "from image.list.",
      .Params = {imageID()},
      .Annotations = RemovalHint("Remove image"),
      .OutputSchema = agentsvc::ReceiptSchema(),
      .Handler = [&rt = box.Runtime, engine = box.Engine](const ToolCall& call) {
        return removeImageAwaiting(call, rt, engine);
      },
  };
}

// probeAnswer is registry.probe's answer: what went wrong is the answer.
json::value probeAnswer(const agentsvc::Runtime& rt, const Result<ociapi::ManagerPtr>& m,
                        const Result<void>& pinged) {
  answer out{{"agent", identity(rt)}};
  if (!m) {
    out["ok"] = false;
    out["error"] = m.error().Message();
    return json::value_from(out);
  }
  out["backend"] = (*m)->Backend();
  out["ok"] = pinged.has_value();
  if (!pinged) out["error"] = pinged.error().Message();
  return json::value_from(out);
}

net::awaitable<Result<json::value>> probeAwaiting(const ToolCall& call,
                                                  const agentsvc::Runtime& rt,
                                                  std::shared_ptr<Engine> engine) {
  auto m = engine->Manager();
  if (!m) co_return probeAnswer(rt, m, {});
  auto slot = engine->Call();
  if (!slot) co_return Fail(slot.error());
  Result<void> pinged = co_await (*m)->Ping();
  if (!pinged && cancelled(call)) co_return Fail(pinged.error());
  co_return probeAnswer(rt, m, pinged);
}

// registry.probe fails only when it could not ask (the engine's call slots
// are all taken) or was stopped; its "url" is reserved, so it reads no
// arguments.
Spec registryProbe(const Toolbox& box) {
  return {
      .Name = "registry.probe",
      .Description = "Probe OCI Manager connectivity (backend-agnostic).\n\nOptional url "
                     "reserved for future remote registry checks; omit to ping local "
                     "engine.\nReturns backend id (e.g. podman) when ok.",
      .Params = {{.Name = "url",
                  .Help = "Optional registry URL (reserved). Empty = ping local Manager."}},
      .Annotations = mcp::ReadOnlyTool("Probe OCI engine"),
      .OutputSchema = ProbeSchema(),
      .Handler = [&rt = box.Runtime, engine = box.Engine](const ToolCall& call) {
        return probeAwaiting(call, rt, engine);
      },
  };
}

constexpr ToolFunc imageTools[] = {
    imageList, imageInspect, imageHistory, imagePull, imageRemove, registryProbe,
};

}  // namespace

std::span<const ToolFunc> ImageTools() { return imageTools; }

// setUpImages stops glibc from raising its thresholds as large blocks come
// and go. It raises them after each large block it frees (an image listing's
// answer is megabytes, copied more than once on its way out), up to the
// point where a heap keeps tens of megabytes that are free but never given
// back.
void setUpImages() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 << 10);  // glibc's own starting values
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
#endif
}

}  // namespace quillfen::ocitools

#include "ocitools/catalogue.h"

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>

#include <new>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agentsvc/tooldoc.h"
#include "agentsvc/tools_helpers.h"
#include "hostsys/oci/oci.h"
#include "preflight/preflight.h"

namespace quillfen::ocitools {
namespace {

namespace oci = hostsys::oci;
namespace ociapi = hostsys::ociapi;
using agentsvc::Runtime;

// Receipts and status objects are maps: their members come out in byte
// order of the keys.
using answer = std::map<std::string, json::value>;

constexpr size_t maxSamples = 8;

const std::string imageExample = std::string(ExampleImage);

const std::string containerListDesc =
    "List OCI containers (jail-backed) via kernel jail_get.\n\nSTART HERE for containers. Returns "
    "inventory with name/path/state.\nUse names as id for get/start/stop/delete.\nNo arguments.";
const std::string containerGetDesc =
    "Get one OCI container by name.\n\nid from container.list. Returns stamped container record.";
const std::string containerCreateDesc =
    "Create an oci.* jail via jail_set(2).\n\nRequired: name (container name), path (absolute "
    "rootfs on host).\nOptional: hostname.\nFlow after create: container.get to verify; "
    "container.stop / container.delete to remove.\nNot docker/podman CLI.";
const std::string containerStartDesc =
    "Start / ensure an OCI container is present.\n\nid = name from container.list.\nJail-backed: "
    "start is a presence check that the container jail exists.";
const std::string containerStopDesc =
    "Stop an OCI container (jail_remove).\n\nid = name from container.list.\nRemoves the jail "
    "from the kernel.";
const std::string containerDeleteDesc =
    "Delete an OCI container (same kernel remove path as stop).\n\nid = name from "
    "container.list.";
const std::string imageListDesc =
    "List local OCI images via ociapi.Manager (default: Libpod REST socket).\n\nSTART HERE for "
    "images. Backend is replaceable (QUILLFEN_OCI_DRIVER); not a shell CLI.\nIf the engine is "
    "down, returns an empty list (soft).\nNo arguments.";
const std::string imageInspectDesc =
    "Inspect a local image by id or reference via ociapi.Manager.\n\nid from image.list.";
const std::string imagePullDesc =
    "Pull an image via ociapi.Manager (not CLI).\n\nreference = full image ref, e.g. \"" +
    imageExample + "\".";
const std::string imageRemoveDesc =
    "Remove a local image via ociapi.Manager.\n\nid = image id or reference from image.list.";
const std::string registryProbeDesc =
    "Probe OCI Manager connectivity (backend-agnostic).\n\nOptional url reserved for future "
    "remote registry checks; omit to ping local engine.\nReturns backend id (e.g. podman) when "
    "ok.";
const std::string containerPreflightDesc =
    "Preflight before a container lifecycle action.\n\nPick action from the enum; optional id = "
    "container name from container.list.";

mcp::Schema shared(json::object schema) {
  return std::make_shared<const json::object>(std::move(schema));
}

json::value identity(const Runtime& rt) { return json::value_from(rt.ID()); }

template <class Record>
Record stamped(const Runtime& rt, Record r) {
  const agentsvc::AgentStamp s = rt.Stamp();
  r.Meta.Stamp(s.HostID, s.Hostname);
  return r;
}

// ---- containers ----

Result<json::value> containerList(const Runtime& rt) {
  auto list = oci::List();
  if (!list) return Fail(list.error());
  const agentsvc::AgentStamp s = rt.Stamp();
  domain::StampContainers(*list, s.HostID, s.Hostname);
  const auto count = static_cast<int64_t>(list->size());
  return json::value_from(rt.Envelope("container", json::value_from(*list), count));
}

Result<json::value> containerGet(const Runtime& rt, std::string_view args) {
  auto id = agentsvc::RequireID(args);
  if (!id) return Fail(id.error());
  auto c = oci::Get(*id);
  if (!c) return Fail(c.error());
  return json::value_from(
      rt.Envelope("container", json::value_from(stamped(rt, std::move(*c))), 1));
}

Result<json::value> containerCreate(const Runtime& rt, std::string_view args) {
  std::string name, path, hostname;
  if (auto r = agentsvc::DecodeArgs(args, {{"name", &name}, {"path", &path}, {"hostname", &hostname}});
      !r)
    return Fail(r.error());
  auto c = oci::Create(name, path, hostname);
  if (!c) return Fail(c.error());
  domain::Container made = stamped(rt, std::move(*c));
  const std::string note = made.Meta.Name;
  return json::value_from(answer{
      {"agent", identity(rt)},
      {"container", json::value_from(made)},
      {"task", json::value_from(agentsvc::AcceptedTask("container.create", note))},
  });
}

Result<json::value> containerStart(const Runtime& rt, std::string_view args) {
  auto id = agentsvc::RequireID(args);
  if (!id) return Fail(id.error());
  // Jails run as long as they exist: starting is making sure it does.
  if (auto c = oci::Get(*id); !c) return Fail(c.error());
  return json::value_from(answer{
      {"agent", identity(rt)},
      {"task", json::value_from(agentsvc::AcceptedTask("container.start", *id))},
  });
}

// containerRemove serves stop and delete alike: removing the jail from the
// kernel is the only way a container ends.
Result<json::value> containerRemove(const Runtime& rt, std::string_view args,
                                    std::string_view action) {
  auto id = agentsvc::RequireID(args);
  if (!id) return Fail(id.error());
  if (auto r = oci::Stop(*id); !r) return Fail(r.error());
  return json::value_from(answer{
      {"agent", identity(rt)},
      {"task", json::value_from(agentsvc::AcceptedTask(action, *id))},
  });
}

// ---- images ----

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

// keepHeapsTrimmed stops glibc from raising its thresholds as large blocks
// come and go. It raises them after each large block it frees (an image
// listing's answer is megabytes, copied more than once on its way out), up
// to the point where a heap keeps tens of megabytes that are free but never
// given back.
void keepHeapsTrimmed() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 << 10);  // glibc's own starting values
  mallopt(M_TRIM_THRESHOLD, 128 << 10);
#endif
}

// giveBackMemory hands freed memory back to the system: glibc keeps freed
// small blocks for reuse, and those of thousands of image records would
// otherwise stay with the process.
void giveBackMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

// imageList is soft: without an engine it answers an empty listing. A
// listing may hold thousands of images, so each record is dropped as soon
// as its JSON form is made, and that form is built in an arena of its own
// and moved into the envelope, not copied.
json::value imageList(const Runtime& rt) {
  std::vector<domain::Image> images;
  if (auto m = getOCIManager(); m) {
    if (auto listed = (*m)->ListImages(); listed) images = std::move(*listed);
  }
  const agentsvc::AgentStamp s = rt.Stamp();
  const json::storage_ptr arena = listingArena();
  json::array items(arena);
  items.reserve(images.size());
  for (domain::Image& img : images) {
    img.Meta.Stamp(s.HostID, s.Hostname);
    items.push_back(json::value_from(img, arena));
    img = {};
  }
  images = {};
  const auto count = static_cast<int64_t>(items.size());
  json::value listing = json::value_from(rt.Envelope("image", json::array(), count), arena);
  listing.as_object()["items"] = std::move(items);
  giveBackMemory();
  return listing;
}

Result<json::value> imageInspect(const Runtime& rt, std::string_view args) {
  auto id = agentsvc::RequireID(args);
  if (!id) return Fail(id.error());
  auto m = getOCIManager();
  if (!m) return Fail(m.error());
  auto img = (*m)->InspectImage(*id);
  if (!img) return Fail(img.error());
  return json::value_from(
      rt.Envelope("image", json::value_from(stamped(rt, std::move(*img))), 1));
}

// pullSlots bounds the pulls running at once (mcp.maxPulls). A pull holds a
// tool worker for as long as its download takes; unbounded, a few slow or
// abandoned pulls would take every worker and leave the quick tools queued
// behind them. One over the bound fails at once instead of waiting.
class pullSlots {
 public:
  explicit pullSlots(int64_t cap) : cap_(cap) {}
  // slot is one pull's place, given back when it goes.
  class slot {
   public:
    explicit slot(pullSlots* owner) : owner_(owner) {}
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;
    ~slot() {
      if (owner_ == nullptr) return;
      std::lock_guard lock(owner_->mu_);
      --owner_->used_;
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    pullSlots* owner_;
  };
  slot take() {
    std::lock_guard lock(mu_);
    if (used_ >= cap_) return slot(nullptr);
    ++used_;
    return slot(this);
  }
  int64_t cap() const { return cap_; }

 private:
  const int64_t cap_;
  std::mutex mu_;  // guards used_
  int64_t used_ = 0;
};

// pullWatch lets the client follow the pull's progress lines and cancel it.
ociapi::PullWatch pullWatch(const mcp::RequestContext& ctx) {
  mcp::Call* call = mcp::CallOf(ctx);
  if (call == nullptr) return {};
  return {.OnProgress = [call](std::string_view line) { call->Progress(line); },
          .CancelFd = call->CancelFd()};
}

Result<json::value> imagePull(const Runtime& rt, pullSlots& slots,
                              const mcp::RequestContext& ctx, std::string_view args) {
  std::string reference;
  if (auto r = agentsvc::DecodeArgs(args, {{"reference", &reference}}); !r) return Fail(r.error());
  auto m = getOCIManager();
  if (!m) return Fail(m.error());
  const pullSlots::slot held = slots.take();
  if (!held)
    return Fail("too many pulls in progress: at most " + std::to_string(slots.cap()) +
                " run at once; try again when one has finished");
  auto img = (*m)->PullImage({.Reference = reference}, pullWatch(ctx));
  if (!img) return Fail(img.error());
  return json::value_from(answer{
      {"agent", identity(rt)},
      {"image", json::value_from(stamped(rt, std::move(*img)))},
      {"task", json::value_from(agentsvc::AcceptedTask("image.pull", reference))},
  });
}

Result<json::value> imageRemove(const Runtime& rt, std::string_view args) {
  auto id = agentsvc::RequireID(args);
  if (!id) return Fail(id.error());
  auto m = getOCIManager();
  if (!m) return Fail(m.error());
  if (auto r = (*m)->RemoveImage(*id, {}); !r) return Fail(r.error());
  return json::value_from(answer{
      {"agent", identity(rt)},
      {"task", json::value_from(agentsvc::AcceptedTask("image.remove", *id))},
  });
}

// registryProbe never fails: what went wrong is the answer.
json::value registryProbe(const Runtime& rt) {
  answer out{{"agent", identity(rt)}};
  auto m = getOCIManager();
  if (!m) {
    out["ok"] = false;
    out["error"] = m.error().Message();
    return json::value_from(out);
  }
  out["backend"] = (*m)->Backend();
  if (auto pinged = (*m)->Ping(); !pinged) {
    out["ok"] = false;
    out["error"] = pinged.error().Message();
    return json::value_from(out);
  }
  out["ok"] = true;
  return json::value_from(out);
}

json::value containerPreflight(const Runtime& rt) {
  return json::value_from(answer{
      {"agent", identity(rt)},
      {"preflight", json::value_from(preflight::OK())},
  });
}

}  // namespace

Result<ociapi::ManagerPtr> getOCIManager() {
  static std::once_flag once;
  static std::optional<Result<ociapi::ManagerPtr>> opened;
  std::call_once(once, [] {
    const char* driver = std::getenv("QUILLFEN_OCI_DRIVER");
    const char* endpoint = std::getenv("QUILLFEN_OCI_ENDPOINT");
    opened = ociapi::Open(driver ? driver : "", endpoint ? endpoint : "", ociapi::Duration::zero());
  });
  return *opened;
}

Result<void> registerTools(Runtime& rt, mcp::Registry& registry) {
  keepHeapsTrimmed();
  Runtime* r = &rt;
  const mcp::Schema none = shared(agentsvc::EmptyObjectSchema());
  const mcp::Schema containerID = shared(agentsvc::IDSchemaFor(
      "Container name", "Copy the name from container.list (oci.* jails). Example: \"app-api\"."));
  const mcp::Schema imageID = shared(agentsvc::IDSchemaFor(
      "Image id or reference",
      "From image.list: use id or reference (e.g. \"" + imageExample + "\")."));
  json::object createProps;
  createProps["name"] =
      agentsvc::PropString("Container name (id for later tools). Example: \"app-api\".");
  createProps["path"] =
      agentsvc::PropString("Absolute host path to the container root filesystem. Must exist.");
  createProps["hostname"] = agentsvc::PropString("Optional hostname inside the container.");
  json::object pullProps;
  pullProps["reference"] = agentsvc::PropString("Image reference to pull.");
  json::object probeProps;
  probeProps["url"] =
      agentsvc::PropString("Optional registry URL (reserved). Empty = ping local Manager.");

  // Hints are registered with each tool: a client runs the read-only ones
  // without asking, and a read-only server keeps only those.
  registry.Register("container.list", containerListDesc, none,
                    [r](std::string_view) { return containerList(*r); },
                    mcp::ReadOnlyTool("List containers"));
  registry.Register("container.get", containerGetDesc, containerID,
                    [r](std::string_view args) { return containerGet(*r, args); },
                    mcp::ReadOnlyTool("Get container"));
  // A second create of the same name fails.
  registry.Register("container.create", containerCreateDesc,
                    shared(agentsvc::ObjectSchema(std::move(createProps), {"name", "path"})),
                    [r](std::string_view args) { return containerCreate(*r, args); },
                    mcp::ToolAnnotations{.Title = "Create container",
                                         .ReadOnlyHint = false,
                                         .DestructiveHint = false,
                                         .IdempotentHint = false,
                                         .OpenWorldHint = false});
  // On jails starting only checks presence, but it stays the start
  // operation: a read-only server must not offer it.
  registry.Register("container.start", containerStartDesc, containerID,
                    [r](std::string_view args) { return containerStart(*r, args); },
                    mcp::ToolAnnotations{.Title = "Start container",
                                         .ReadOnlyHint = false,
                                         .DestructiveHint = false,
                                         .IdempotentHint = true,
                                         .OpenWorldHint = false});
  const auto removes = [](std::string title) {
    return mcp::ToolAnnotations{.Title = std::move(title),
                                .ReadOnlyHint = false,
                                .DestructiveHint = true,
                                .IdempotentHint = true,
                                .OpenWorldHint = false};
  };
  registry.Register(
      "container.stop", containerStopDesc, containerID,
      [r](std::string_view args) { return containerRemove(*r, args, "container.stop"); },
      removes("Stop container"));
  registry.Register(
      "container.delete", containerDeleteDesc, containerID,
      [r](std::string_view args) { return containerRemove(*r, args, "container.delete"); },
      removes("Delete container"));
  registry.Register("image.list", imageListDesc, none,
                    [r](std::string_view) -> Result<json::value> { return imageList(*r); },
                    mcp::ReadOnlyTool("List images"));
  registry.Register("image.inspect", imageInspectDesc, imageID,
                    [r](std::string_view args) { return imageInspect(*r, args); },
                    mcp::ReadOnlyTool("Inspect image"));
  // Pulling reaches a registry outside this host.
  auto pulls = std::make_shared<pullSlots>(config::EffectiveMaxPulls(rt.Cfg.MCP));
  registry.RegisterCtx("image.pull", imagePullDesc,
                       shared(agentsvc::ObjectSchema(std::move(pullProps), {"reference"})),
                       [r, pulls](const mcp::RequestContext& ctx, std::string_view args) {
                         return imagePull(*r, *pulls, ctx, args);
                       },
                       mcp::ToolAnnotations{.Title = "Pull image",
                                            .ReadOnlyHint = false,
                                            .DestructiveHint = false,
                                            .IdempotentHint = true,
                                            .OpenWorldHint = true});
  registry.Register("image.remove", imageRemoveDesc, imageID,
                    [r](std::string_view args) { return imageRemove(*r, args); },
                    removes("Remove image"));
  registry.Register("registry.probe", registryProbeDesc,
                    shared(agentsvc::ObjectSchema(std::move(probeProps), {})),
                    [r](std::string_view) -> Result<json::value> { return registryProbe(*r); },
                    mcp::ReadOnlyTool("Probe OCI engine"));
  registry.Register(
      "container.preflight", containerPreflightDesc,
      shared(agentsvc::PreflightSchema("container",
                                       {"list", "get", "create", "start", "stop", "delete"})),
      [r](std::string_view) -> Result<json::value> { return containerPreflight(*r); },
      mcp::ReadOnlyTool("Container preflight"));
  return {};
}

agent::ResourceReport reportResources(Runtime&) {
  agent::ResourceReport report;
  std::vector<std::string> containerNames, imageNames;
  int64_t containers = 0, images = 0;
  if (auto list = oci::List(); list) {
    containers = static_cast<int64_t>(list->size());
    for (size_t i = 0; i < list->size() && i < maxSamples; ++i)
      containerNames.push_back((*list)[i].Meta.Name);
  }
  if (auto m = getOCIManager(); m) {
    if (auto listed = (*m)->ListImages(); listed) {
      images = static_cast<int64_t>(listed->size());
      for (size_t i = 0; i < listed->size() && i < maxSamples; ++i) {
        const domain::Image& img = (*listed)[i];
        imageNames.push_back(img.Reference.empty() ? img.Meta.ID : img.Reference);
      }
    }
  }
  report.Counts = {{"container", containers}, {"image", images}};
  report.Samples = {{"container", std::move(containerNames)}, {"image", std::move(imageNames)}};
  return report;
}

}  // namespace quillfen::ocitools

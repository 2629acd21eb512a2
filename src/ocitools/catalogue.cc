#include "ocitools/catalogue.h"

#include "hostsys/oci/oci.h"
#include "ocitools/tools.h"

namespace quillfen::ocitools {
namespace {

constexpr size_t maxSamples = 8;

}  // namespace

Catalogue::Catalogue(hostsys::jail::LayerPtr jails)
    : jails_(std::move(jails)),
      containers_(std::make_shared<const hostsys::oci::Containers>(
          jails_, hostsys::oci::ParentSettings{})) {}

Result<void> Catalogue::Register(agentsvc::Runtime& rt, mcp::Registry& registry,
                                 EngineSettings engine, hostsys::oci::ParentSettings parent) {
  setUpImages();
  engine_ = std::make_shared<Engine>(std::move(engine));
  containers_ = std::make_shared<const hostsys::oci::Containers>(jails_, parent);
  const Toolbox box{.Runtime = rt, .Engine = engine_, .Containers = containers_};
  // Hints are registered with each tool: a client runs the read-only ones
  // without asking, and a read-only server keeps only those.
  for (auto kind : {ContainerTools(), ImageTools()})
    for (ToolFunc tool : kind) agentsvc::Register(registry, tool(box));
  return {};
}

hostsys::oci::ParentState Catalogue::DescribeParent(hostsys::oci::ParentSettings parent) const {
  return hostsys::oci::Containers(jails_, parent).DescribeParent();
}

hostsys::oci::ParentSettings ParentSettingsFor(const config::AgentConfig& cfg) {
  return {.ChildrenMax = cfg.Jail.ParentChildrenMax, .Create = cfg.Jail.CreateParent};
}

namespace {

// report counts and samples what the two listings found; a listing that
// failed counts 0 with no samples.
agent::ResourceReport report(const Result<std::vector<domain::Container>>& containers,
                             const Result<std::vector<domain::Image>>& images) {
  std::vector<std::string> containerNames, imageNames;
  if (containers)
    for (size_t i = 0; i < containers->size() && i < maxSamples; ++i)
      containerNames.push_back((*containers)[i].Meta.Name);
  if (images)
    for (size_t i = 0; i < images->size() && i < maxSamples; ++i) {
      const domain::Image& img = (*images)[i];
      imageNames.push_back(img.Reference.empty() ? img.Meta.ID : img.Reference);
    }
  agent::ResourceReport r;
  r.Counts = {{"container", containers ? static_cast<int64_t>(containers->size()) : 0},
              {"image", images ? static_cast<int64_t>(images->size()) : 0}};
  r.Samples = {{"container", std::move(containerNames)}, {"image", std::move(imageNames)}};
  return r;
}

const Error noEngine = Error::New("ocitools: no engine");

}  // namespace

// The jails are listed on the call's workers; the images are awaited under
// one of the engine's call slots, as the image tools ask, and without one
// they count 0, as when the engine is down.
boost::asio::awaitable<agent::ResourceReport> Catalogue::Report(
    agentsvc::Runtime&, const mcp::RequestContext& ctx) const {
  Result<std::vector<domain::Container>> containers = Fail(noEngine);
  // References only: GCC 12 destroys a closure that is a temporary argument
  // of a coroutine twice, which a captured shared_ptr would not survive.
  const hostsys::oci::Containers& jails = *containers_;
  co_await mcp::OffLoop(ctx, [&containers, &jails] { containers = jails.List(); });
  Result<std::vector<domain::Image>> images = Fail(noEngine);
  auto m = engine_ ? engine_->Manager() : Result<hostsys::ociapi::ManagerPtr>(nullptr);
  if (m && *m) {
    if (auto slot = engine_->Call(); slot) images = co_await (*m)->ListImages(OffloaderFor(ctx));
  }
  co_return report(containers, images);
}

}  // namespace quillfen::ocitools

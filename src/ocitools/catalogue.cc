/*
 * Registers the container and image tools and reports how many of each resource exist. Register
 * makes the one engine that the tools and Report share, so it comes first. Report reads containers
 * from the jail layer and images through the engine, each on its own, so a failure on one side
 * leaves the other's figures intact.
 */
#include "ocitools/catalogue.h"

#include "hostsys/oci/oci.h"
#include "ocitools/tools.h"

namespace quillfen::ocitools {
namespace {

constexpr size_t maxSamples = 8;

}  // namespace

Result<void> Catalogue::Register(agentsvc::Runtime& rt, mcp::Registry& registry,
                                 EngineSettings engine) {
  setUpImages();
  engine_ = std::make_shared<Engine>(std::move(engine));
  const Toolbox box{.Runtime = rt, .Engine = engine_};
  // Hints are registered with each tool: a client runs the read-only ones
  // without asking, and a read-only server keeps only those.
  for (auto kind : {ContainerTools(), ImageTools()})
    for (ToolFunc tool : kind) agentsvc::Register(registry, tool(box));
  return {};
}

agent::ResourceReport Catalogue::Report(agentsvc::Runtime&) const {
  agent::ResourceReport report;
  std::vector<std::string> containerNames, imageNames;
  int64_t containers = 0, images = 0;
  if (auto list = hostsys::oci::List(); list) {
    // The count covers the whole list while samples stop at maxSamples: 20 containers give a count
    // of 20 and 8 names.
    containers = static_cast<int64_t>(list->size());
    for (size_t i = 0; i < list->size() && i < maxSamples; ++i)
      containerNames.push_back((*list)[i].Meta.Name);
  }
  // Without an engine a null manager stands in, and the check below skips the images just as it
  // does after a failed open.
  auto m = engine_ ? engine_->Manager() : Result<hostsys::ociapi::ManagerPtr>(nullptr);
  if (m && *m) {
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

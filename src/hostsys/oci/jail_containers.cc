#include "hostsys/oci/oci.h"

#include "base/text.h"

namespace quillfen::hostsys::oci {

JailHooks Hooks{jail::List, jail::Create, jail::Stop};

namespace {

constexpr std::string_view defaultPrefix = "oci.";

// ociName is the jail name a container name stands for.
std::string ociName(std::string_view name) {
  if (isOCIName(name)) return std::string(name);
  return std::string(defaultPrefix) + std::string(name);
}

domain::Container toContainer(const jail::Jail& j) {
  domain::Container c;
  c.Meta = j.Meta;
  c.Image = "jail";
  c.Status = j.Status;
  return c;
}

}  // namespace

bool isOCIName(std::string_view name) {
  std::string_view head = name.substr(0, 4);
  return head == "oci." || head == "oci-" || head == "oci_";
}

Result<std::vector<domain::Container>> List() {
  auto jails = Hooks.List();
  if (!jails) return Fail(jails.error());
  std::vector<domain::Container> containers;
  for (const jail::Jail& j : *jails)
    if (isOCIName(j.Meta.Name)) containers.push_back(toContainer(j));
  return containers;
}

Result<domain::Container> Get(std::string_view id) {
  auto containers = List();
  if (!containers) return Fail(containers.error());
  for (const domain::Container& c : *containers)
    if (c.Meta.ID == id || c.Meta.Name == id) return c;
  return Fail("container " + Quote(id) + " not found");
}

Result<domain::Container> Create(std::string_view name, std::string_view path,
                                 std::string_view hostname) {
  jail::CreateSpec spec;
  spec.Name = ociName(name);
  spec.Path = std::string(path);
  spec.Hostname = std::string(hostname);
  spec.Persist = true;
  auto j = Hooks.Create(spec);
  if (!j) return Fail(j.error());
  return toContainer(*j);
}

Result<void> Stop(std::string_view name) { return Hooks.Stop(ociName(name)); }

}  // namespace quillfen::hostsys::oci

#include "hostsys/oci/oci.h"

#include <utility>

#include "base/text.h"

namespace quillfen::hostsys::oci {

namespace {

constexpr std::string_view defaultPrefix = "oci.";

// ociName is the jail name a container name stands for.
std::string ociName(std::string_view name) {
  // A prefixed name passes unchanged, so "oci-web" stays as it is while "web" becomes "oci.web".
  if (isOCIName(name)) return std::string(name);
  return std::string(defaultPrefix) + std::string(name);
}

// explainParent adds to a refusal over the parent which setting is behind it.
Error explainParent(const Error& e) {
  if (e.Is(jail::ErrParentMissing))
    return Error::Wrap(e.Message() + " (jail.createParent is false, so the agent does not)", e);
  if (e.Is(jail::ErrParentFull))
    return Error::Wrap(e.Message() +
                           " (the agent never raises it; jail.parentChildrenMax is the limit it "
                           "gives a parent it makes)",
                       e);
  return e;
}

domain::Container toContainer(const jail::Jail& j) {
  domain::Container c;
  c.Meta = j.Meta;
  c.Image = "jail";
  c.Status = j.Status;
  return c;
}

}  // namespace

// A name shorter than four characters yields a shorter head and matches nothing, so a jail named
// plain "oci" is not a container.
bool isOCIName(std::string_view name) {
  std::string_view head = name.substr(0, 4);
  return head == "oci." || head == "oci-" || head == "oci_";
}

Containers::Containers(jail::LayerPtr layer, ParentSettings parent)
    : layer_(std::move(layer)), parent_(parent) {}

Result<std::vector<domain::Container>> Containers::List() const {
  auto jails = layer_->List();
  if (!jails) return Fail(jails.error());
  std::vector<domain::Container> containers;
  for (const jail::Jail& j : *jails)
    if (isOCIName(j.Meta.Name)) containers.push_back(toContainer(j));
  return containers;
}

Result<domain::Container> Containers::Get(std::string_view id) const {
  auto containers = List();
  if (!containers) return Fail(containers.error());
  for (const domain::Container& c : *containers)
    if (c.Meta.ID == id || c.Meta.Name == id) return c;
  return Fail("container " + Quote(id) + " not found");
}

Result<domain::Container> Containers::Create(std::string_view name, std::string_view path,
                                             std::string_view hostname) const {
  jail::CreateSpec spec;
  spec.Name = ociName(name);
  spec.Path = std::string(path);
  spec.Hostname = std::string(hostname);
  spec.Persist = true;
  if (spec.Name.starts_with(std::string(ParentName) + ".")) spec.Parent = ParentRuleFor(parent_);
  auto j = layer_->Create(spec);
  if (!j) return Fail(explainParent(j.error()));
  return toContainer(*j);
}

Result<void> Containers::Stop(std::string_view name) const {
  return layer_->Stop(ociName(name));
}

jail::ParentRule ParentRuleFor(const ParentSettings& s) {
  return {.Name = std::string(ParentName),
          .ChildrenMax = s.ChildrenMax,
          .CreateMissing = s.Create};
}

ParentState Containers::DescribeParent() const {
  const ParentSettings& s = parent_;
  const std::string name = Quote(ParentName);
  auto family = layer_->FamilyOf(ParentName);
  if (!family) return {.Text = name + " unknown: " + family.error().Message()};
  if (!family->Exists()) {
    if (s.Create)
      return {.Ready = true,
              .Text = name + " missing; the first container.create makes it (children.max " +
                      std::to_string(s.ChildrenMax) + ")"};
    return {.Text = name + " missing, and jail.createParent is false: container.create fails "
                           "until it is made by hand: " +
                    jail::ParentCommand(ParentRuleFor(s))};
  }
  const jail::Family& f = *family;
  std::string text = name + " present (jid " + std::to_string(f.JID) + "): " +
                     std::to_string(f.ChildrenCur) + " of children.max " +
                     std::to_string(f.ChildrenMax) + " in use";
  if (f.ChildrenCur < f.ChildrenMax) return {.Ready = true, .Text = text};
  return {.Text = text + "; full: container.create fails until children.max is raised by hand"};
}

}  // namespace quillfen::hostsys::oci

// OCI containers on this host are jails whose names carry an OCI prefix
// ("oci.", "oci-" or "oci_"). This package lists, reads, creates and stops
// them through the jail layer and maps each jail onto the shared Container
// record. It keeps no state of its own; the jails are the state.
//
// The kernel reads "oci.web" as a child "web" of a jail "oci" (jail(8),
// "Hierarchical Jails"), so every "oci." container needs that parent. Create
// asks the jail layer to make sure of it first: a persistent jail "oci"
// (path /, children.max from the settings, nothing else allowed) is made
// when missing, or only required, as the parent settings say. The parent is no
// container: its name is not an OCI name, so it is never listed, and Stop
// never reaches it ("oci" stands for "oci.oci").
//
// Containers reaches the jail layer it was built with, so the container
// rules run against a test's own stand-in as against the host. It holds
// only that layer and the parent settings, both fixed at construction; every
// function may be called from many threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"
#include "hostsys/jail/jail.h"

namespace quillfen::hostsys::oci {

// isOCIName: the first four bytes are exactly "oci.", "oci-" or "oci_".
bool isOCIName(std::string_view name);

// The parent jail of "oci." containers.
inline constexpr std::string_view ParentName = "oci";
inline constexpr int64_t DefaultParentChildrenMax = 256;

// ParentSettings come from the configuration ("jail" section).
struct ParentSettings {
  int64_t ChildrenMax = DefaultParentChildrenMax;  // jail.parentChildrenMax
  bool Create = true;  // jail.createParent; false: only require the parent
};

// ParentRuleFor is the jail layer's rule for the parent under these settings.
jail::ParentRule ParentRuleFor(const ParentSettings& s);

// ParentState is what an operator is told about the parent: -check and the
// start-up log print Text.
struct ParentState {
  bool Ready = false;  // a container.create now would get past the parent
  std::string Text;    // e.g. `"oci" present (jid 3): 2 of children.max 256 in use`
};

class Containers {
 public:
  Containers(jail::LayerPtr layer, ParentSettings parent);

  // List answers the OCI containers in the jail layer's order; empty when no
  // jail qualifies. The jail layer's error comes back unchanged.
  Result<std::vector<domain::Container>> List() const;
  // Get answers the first container whose ID, else whose Name, equals id
  // exactly (no prefix is added), or "container %q not found".
  Result<domain::Container> Get(std::string_view id) const;
  // Create asks the jail layer for a persistent jail, prefixing a name that
  // is not an OCI name with "oci."; an "oci." name carries the parent rule
  // of the settings, and a refusal over the parent names the setting behind it.
  Result<domain::Container> Create(std::string_view name, std::string_view path,
                                   std::string_view hostname) const;
  // Stop removes the jail, with the same prefix rule as Create.
  Result<void> Stop(std::string_view name) const;
  // DescribeParent says how the parent stands under the settings.
  ParentState DescribeParent() const;

 private:
  jail::LayerPtr layer_;
  ParentSettings parent_;
};

}  // namespace quillfen::hostsys::oci

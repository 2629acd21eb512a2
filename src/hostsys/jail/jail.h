// The jail layer: the host's FreeBSD jails, listed, created and removed
// through libjail's C interface (jailparam_* over jail_get(2) and
// jail_set(2), jail_remove(2)). The same code compiles against the system
// libjail on FreeBSD and against an in-process stand-in elsewhere; the build
// option QUILLFEN_JAIL_BACKEND picks "libjail", "emulated" or "none", and a
// "none" build answers every call with ErrNoNativeJail.
//
// The layer keeps no state of its own: the jails live in the kernel (or in
// the stand-in's table, which vanishes with the process). Every function may
// be called from many threads at once; the calls into libjail are serialised,
// because its error text sits in one buffer for the whole process.
//
// A dotted name is hierarchy to the kernel: "oci.web" is a child "web" of the
// jail "oci", which must exist. A CreateSpec may carry a ParentRule, and
// then Create first makes sure that parent is there and has room, creating
// it when the rule allows; the agent uses this for the jail "oci".
//
// Errors read `hostsys/jail: <call> "<name>": <the jail interface's text>`,
// e.g. `hostsys/jail: create "oci.web": jail "oci.web" already exists`, and
// carry the errno of the failed call as their Code(). Names, paths and host
// names travel only as parameter values; one holding a NUL byte is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

namespace quillfen::hostsys::jail {

// ErrNoNativeJail is what every call returns in a build without libjail.
extern const Error ErrNoNativeJail;
// Create's refusals under a ParentRule carry these: the parent is missing and
// the rule does not make it, or the parent holds its children.max.
extern const Error ErrParentMissing;
extern const Error ErrParentFull;

// Jail is what a user needs to see of one jail.
struct Jail {
  domain::Meta Meta;           // ID: the jid in decimal; Name: the jail's name
  domain::PowerStatus Status;  // "active", or "dying" while the kernel tears it down
  int JID = 0;
  std::string Path;      // root directory on the host
  std::string Hostname;  // host name inside the jail
};

// ParentRule says what Create does about the parent of the jail it makes.
// The parent is made as by hand with
//   jail -c name=<Name> persist children.max=<ChildrenMax> path=/
// and never removed here. Its children.max is the agent's own bound on the
// children it makes there (the kernel bounds only jails made from inside a
// jail): Create refuses a child once children.cur reaches it, and never
// raises it.
struct ParentRule {
  std::string Name;             // the part of the child's name before its last dot
  int64_t ChildrenMax = 256;    // children.max of a parent this layer makes
  bool CreateMissing = true;    // false: a missing parent fails the create
};

// CreateSpec is one request to make a jail.
struct CreateSpec {
  std::string Name;
  std::string Path;      // absolute root directory; must exist
  std::string Hostname;  // may be empty
  bool Persist = false;  // stays although no process runs in it; the kernel
                         // refuses a new jail without it (nothing attaches here)
  std::optional<ParentRule> Parent;  // none: the kernel's rules alone
};

// Family is what a jail says about its children.
// A jail that does not exist has JID 0, which the kernel never gives out.
//
// Answered as a plain record rather than an optional one: libc++ 16's
// std::expected keeps its flag in the tail padding of an optional record and
// loses it when the record is built.
struct Family {
  int JID = 0;
  int64_t ChildrenCur = 0;  // every jail under it, children's children too
  int64_t ChildrenMax = 0;

  bool Exists() const { return JID != 0; }
};

// List answers every jail on the host, in ascending jid order.
Result<std::vector<Jail>> List();
// Create makes a jail and answers its record as the kernel reports it.
Result<Jail> Create(const CreateSpec& spec);
// Stop removes the jail of that name from the kernel, and with it every jail
// under it. The name is only ever a name: digits are not taken for a jid.
Result<void> Stop(std::string_view name);
// FamilyOf answers the children.cur and children.max of the jail of that
// name; one that does not Exist when there is no such jail.
Result<Family> FamilyOf(std::string_view name);
// ParentCommand is how an operator makes the parent of a rule by hand.
std::string ParentCommand(const ParentRule& rule);

// Backend names the jail layer this build links: "libjail", "emulated" or "none".
std::string_view Backend();

// Layer is the jail layer as an object: whoever reaches jails holds one, so
// the host's layer and a test's own stand-in are interchangeable. An
// implementation may be called from many threads at once.
class Layer {
 public:
  virtual ~Layer() = default;
  virtual Result<std::vector<Jail>> List() = 0;
  virtual Result<Jail> Create(const CreateSpec& spec) = 0;
  virtual Result<void> Stop(std::string_view name) = 0;
  virtual Result<Family> FamilyOf(std::string_view name) = 0;
};
using LayerPtr = std::shared_ptr<Layer>;

// System is the host's jail layer: the functions above, as this build links
// them. It holds nothing; every call of System answers a new handle on the
// same jails.
LayerPtr System();

}  // namespace quillfen::hostsys::jail

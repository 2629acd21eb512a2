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
// Errors read `hostsys/jail: <call> "<name>": <the jail interface's text>`,
// e.g. `hostsys/jail: create "oci.web": jail "oci.web" already exists`, and
// carry the errno of the failed call as their Code(). Names, paths and host
// names travel only as parameter values; one holding a NUL byte is refused.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "domain/domain.h"

namespace quillfen::hostsys::jail {

// ErrNoNativeJail is what every call returns in a build without libjail.
extern const Error ErrNoNativeJail;

// Jail is what a user needs to see of one jail.
struct Jail {
  domain::Meta Meta;           // ID: the jid in decimal; Name: the jail's name
  domain::PowerStatus Status;  // "active", or "dying" while the kernel tears it down
  int JID = 0;
  std::string Path;      // root directory on the host
  std::string Hostname;  // host name inside the jail
};

// CreateSpec is one request to make a jail.
struct CreateSpec {
  std::string Name;
  std::string Path;      // absolute root directory; must exist
  std::string Hostname;  // may be empty
  bool Persist = false;  // stays although no process runs in it; the kernel
                         // refuses a new jail without it (nothing attaches here)
};

// List answers every jail on the host, in ascending jid order.
Result<std::vector<Jail>> List();
// Create makes a jail and answers its record as the kernel reports it.
Result<Jail> Create(const CreateSpec& spec);
// Stop removes the jail of that name from the kernel. The name is only ever
// a name: digits are not taken for a jid.
Result<void> Stop(std::string_view name);

// Backend names the jail layer this build links: "libjail", "emulated" or "none".
std::string_view Backend();

}  // namespace quillfen::hostsys::jail

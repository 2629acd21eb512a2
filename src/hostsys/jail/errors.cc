/*
 * Defines fixed errors, two of which ensureParentLocked wraps with details, and the command that
 * makes a parent by hand.
 */
#include "hostsys/jail/jail.h"

namespace quillfen::hostsys::jail {

const Error ErrNoNativeJail = Error::New(
    "hostsys/jail: no native jail support in this build: build the program with native "
    "linking enabled and with libjail linked (QUILLFEN_JAIL_BACKEND=libjail)");
const Error ErrParentMissing = Error::New("hostsys/jail: parent jail missing");
const Error ErrParentFull = Error::New("hostsys/jail: parent jail full");

// Matches makeParentLocked's parameters: "oci" with 256 gives jail -c name=oci persist
// children.max=256 path=/.
std::string ParentCommand(const ParentRule& rule) {
  return "jail -c name=" + rule.Name + " persist children.max=" +
         std::to_string(rule.ChildrenMax) + " path=/";
}

}  // namespace quillfen::hostsys::jail

// The jail layer of a build without libjail: every call answers
// ErrNoNativeJail, so container tools fail plainly and the rest runs.
#include "hostsys/jail/jail.h"

namespace quillfen::hostsys::jail {

Result<std::vector<Jail>> List() { return Fail(ErrNoNativeJail); }
Result<Jail> Create(const CreateSpec&) { return Fail(ErrNoNativeJail); }
Result<void> Stop(std::string_view) { return Fail(ErrNoNativeJail); }
Result<Family> FamilyOf(std::string_view) { return Fail(ErrNoNativeJail); }
std::string_view Backend() { return "none"; }

}  // namespace quillfen::hostsys::jail

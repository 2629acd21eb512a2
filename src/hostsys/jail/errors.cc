#include "hostsys/jail/jail.h"

namespace quillfen::hostsys::jail {

const Error ErrNoNativeJail = Error::New(
    "hostsys/jail: no native jail support in this build: build the program with native "
    "linking enabled and with libjail linked (QUILLFEN_JAIL_BACKEND=libjail)");

}  // namespace quillfen::hostsys::jail

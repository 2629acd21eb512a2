// Whole-file reads with errors that name the operation and the path, in the
// form "open /etc/x: no such file or directory". Safe from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace quillfen {

// ReadFile returns the file's whole content. A missing file reports
// IsNotExist; a directory fails with "read PATH: is a directory".
Result<std::string> ReadFile(const std::string& path);

}  // namespace quillfen

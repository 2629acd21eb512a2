// Probe walks the steps of Open in the same order and stops where Open would
// fail, naming the path and the cause as Open's own error would. Write access
// is asked of the kernel (for the effective user), so a read-only file
// system or a folder owned by another user is caught as well.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "audit/internal.h"
#include "audit/trail.h"

namespace quillfen::audit {
namespace {

// mayCreateIn: creating a name in `dir` needs write and search access.
Result<void> mayCreateIn(const std::string& dir, const std::string& what) {
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return {};
  return Fail(Error::FromErrno(what, errno));
}

// probeFolders finds the nearest folder of `dir` that exists, as the
// creation of the missing ones climbs to it; it answers whether `dir`
// itself exists.
Result<bool> probeFolders(const std::string& dir) {
  std::string outermostMissing;
  std::string at = dir;
  struct stat st {};
  while (::stat(at.c_str(), &st) != 0) {
    outermostMissing = at;
    const std::string parent = parentOf(at);
    if (parent == at) return Fail(Error::FromErrno("mkdir " + at, errno));
    at = parent;
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("mkdir " + at, ENOTDIR));
  if (outermostMissing.empty()) return true;
  if (auto r = mayCreateIn(at, "mkdir " + outermostMissing); !r) return Fail(r.error());
  return false;
}

}  // namespace

Result<void> Probe(const std::string& path) {
  const std::string dir = parentOf(path);
  auto dirExists = probeFolders(dir);
  if (!dirExists) return Fail(dirExists.error());

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(Error::FromErrno("open " + path, EISDIR));
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
      return Fail(Error::FromErrno("open " + path, errno));
    auto newest = lastHash(path);
    if (!newest) return Fail(newest.error());
  } else if (errno != ENOENT) {
    return Fail(Error::FromErrno("open " + path, errno));
  } else if (*dirExists) {
    if (auto r = mayCreateIn(dir, "open " + path); !r) return r;
  }

  const std::string keyPath = path + ".key";
  auto key = readKey(keyPath);
  if (!key) return Fail(key.error());
  if (!*key && *dirExists) return mayCreateIn(dir, "open " + keyPath + ".tmp");
  return {};
}

}  // namespace quillfen::audit

// The digest key: 32 raw random bytes beside the trail. A key file of any
// other size is never overwritten: replacing it would silently rekey the
// digests already in the trail.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "audit/internal.h"
#include "base/crypto.h"
#include "base/file.h"

namespace quillfen::audit {
namespace {

constexpr size_t keyBytes = 32;

// writeKeyFile makes the key durable before it is used: it goes to a
// temporary file that is flushed and then renamed into place, and the folder
// is flushed after the rename. A power cut therefore leaves either no key
// file (the next Open makes one; nothing was keyed with the lost one) or the
// whole key, never an empty or short file that would stop every later start.
Result<void> writeKeyFile(const std::string& keyPath, const std::string& key) {
  const std::string tmp = keyPath + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + tmp, errno));
  size_t done = 0;
  while (done < key.size()) {
    const ssize_t n = ::write(fd, key.data() + done, key.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Fail(Error::FromErrno("write " + tmp, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("sync " + tmp, err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("close " + tmp, err));
  }
  if (::rename(tmp.c_str(), keyPath.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::FromErrno("rename " + tmp + " " + keyPath, err));
  }
  return syncDir(std::filesystem::path(keyPath).parent_path().string());
}

}  // namespace

Result<std::optional<std::string>> readKey(const std::string& keyPath) {
  auto key = ReadFile(keyPath);
  if (!key && IsNotExist(key.error())) return std::nullopt;
  if (!key) return Fail(key.error());
  if (key->size() != keyBytes)
    return Fail("audit: " + keyPath + " is " + std::to_string(key->size()) +
                " bytes, expected 32; refusing to rekey the trail");
  return std::optional<std::string>(std::move(*key));
}

Result<std::string> digestKey(const std::string& keyPath) {
  auto key = readKey(keyPath);
  if (!key) return Fail(key.error());
  if (*key) return **key;
  auto fresh = RandomBytes(keyBytes);
  if (!fresh) return Fail(fresh.error());
  if (auto w = writeKeyFile(keyPath, *fresh); !w) return Fail(w.error());
  return *fresh;
}

}  // namespace quillfen::audit

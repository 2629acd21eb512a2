// Recover: the repair of a trail after a crash. The agent appends each line in
// one write, so a crash can leave one kind of damage: the last line cut short,
// without its line feed. The agent then refuses to start, rightly, because it
// cannot tell that from a modified trail; this is the operator's deliberate
// step past that refusal. The fragment is kept beside the trail, durable
// before the trail is cut, so recovering never loses a byte.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>

#include "audit/internal.h"
#include "audit/verify.h"

namespace quillfen::audit {
namespace {

// compactUTC writes `ms` as 20250131T090507Z: sortable, and free of colons,
// which some tools take for a host name in a file name.
std::string compactUTC(types::EpochMs ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// saveFragment writes `data` to a new file at `path` (0600, never over an
// existing one) and flushes it.
Result<void> saveFragment(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  Result<void> result;
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(Error::FromErrno("write " + path, errno));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (result && ::fsync(fd) != 0) result = Fail(Error::FromErrno("sync " + path, errno));
  if (::close(fd) != 0 && result) result = Fail(Error::FromErrno("close " + path, errno));
  if (!result) ::unlink(path.c_str());
  return result;
}

// readFrom reads the file from `offset` to its end.
Result<std::string> readFrom(int fd, off_t offset, const std::string& path) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read " + path, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

Result<Recovery> recoverLocked(const std::string& path, int fd, types::EpochMs now) {
  auto v = VerifyTrail(path);
  if (!v) return Fail(v.error());
  Recovery rec;
  rec.Entries = v->Entries;
  if (v->Whole()) return rec;
  if (v->NotATrail)
    return Fail("audit: " + path + " does not look like an audit trail: no entry in it verifies "
                "and line " + std::to_string(v->BrokenLine) +
                " does not begin as an entry does; nothing was changed");
  if (!v->Torn) {
    std::string where = "line " + std::to_string(v->BrokenLine);
    if (!v->BrokenID.empty()) where += " (" + v->BrokenID + ")";
    return Fail("audit: " + path + " " + where + " " + v->Problem +
                "; that is not what a crash leaves, so nothing was changed: the trail is left "
                "for a person to examine");
  }

  auto fragment = readFrom(fd, static_cast<off_t>(v->BrokenOffset), path);
  if (!fragment) return Fail(fragment.error());
  // Nobody appends while the lock is held, but anyone could have cut or
  // rewritten the file since it was read: keep nothing that is a whole line.
  if (fragment->empty() || fragment->find('\n') != std::string::npos)
    return Fail("audit: " + path + " changed while it was being checked; nothing was changed");

  rec.SavedTo = path + ".torn-" + compactUTC(now);
  if (auto r = saveFragment(rec.SavedTo, *fragment); !r) return Fail(r.error());
  if (auto r = syncDir(std::filesystem::path(path).parent_path().string()); !r)
    return Fail(r.error());
  if (::ftruncate(fd, static_cast<off_t>(v->BrokenOffset)) != 0)
    return Fail(Error::FromErrno("truncate " + path, errno));
  if (::fsync(fd) != 0) return Fail(Error::FromErrno("sync " + path, errno));
  rec.Repaired = true;
  rec.CutBytes = static_cast<int64_t>(fragment->size());
  rec.Line = v->BrokenLine;
  return rec;
}

}  // namespace

Result<Recovery> Recover(const std::string& path, types::EpochMs now) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const Error cause = Error::FromErrno("flock", errno);
    ::close(fd);
    return Fail(Error::Wrap("audit: " + path +
                                " is locked, most likely by a running agent; stop it first: " +
                                cause.Message(),
                            cause));
  }
  auto rec = recoverLocked(path, fd, now);
  ::close(fd);  // releases the lock
  return rec;
}

}  // namespace quillfen::audit

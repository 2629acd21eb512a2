#include "audit/trail.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "audit/internal.h"
#include "base/crypto.h"

namespace quillfen::audit {
namespace {

std::mutex flushMu;                      // guards testFlush
std::function<int(int fd)> testFlush;   // empty: fdatasync

// The gathering window in microseconds; a test may widen or narrow it.
std::atomic<int64_t> gatherWindowUs{GatherWindow.count()};

int flushData(int fd) {
  std::function<int(int fd)> flush;
  {
    std::lock_guard lock(flushMu);
    flush = testFlush;
  }
  // Called outside flushMu: a test's flush may block while writers pile up.
  return flush ? flush(fd) : ::fdatasync(fd);
}

// mkdirAll creates `dir` and its missing parents (0700) and flushes the
// parent of each folder it creates, so the new names survive a crash.
Result<void> mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + dir, ENOTDIR));
  }
  const std::string parent = parentOf(dir);
  if (parent != dir) {
    if (auto r = mkdirAll(parent); !r) return r;
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    // Lost a race with another creator, or "a/b/." after creating "a/b".
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir " + dir, err));
  }
  return syncDir(parent);
}

// openTrail opens the trail for appending, creating it (0600) when missing;
// `created` says whether this call made it.
Result<int> openTrail(const std::string& path, bool& created) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  created = fd >= 0;
  if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  return fd;
}

// writeAll appends `data` with one write request, continuing only after a
// short write (which a regular file gives just before failing).
Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("write " + path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// preadAll reads `n` bytes at `offset`, or fails; the file does not shrink
// under the caller, who holds it open.
Result<void> preadAll(int fd, char* buf, size_t n, off_t offset, const std::string& path) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, buf, n, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(Error::FromErrno("read " + path, errno));
    if (got == 0) return Fail(Error::FromErrno("read " + path, EIO));
    buf += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return {};
}

struct rawLine {
  std::string text;  // without its line feed and a carriage return before it; empty: none
  bool terminated = false;
};

// readNewestLine scans the file backwards from its end for the last line that
// is not empty once a carriage return before its line feed is dropped, the
// way forEachLine would see it last, and reads only that line.
Result<rawLine> readNewestLine(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
  std::vector<char> buf(64 * 1024);
  off_t lineEnd = st.st_size;  // the candidate line is [start, lineEnd); a line feed follows unless it ends the file
  char lastByte = 0;           // the candidate's last byte, once seen
  auto empty = [&](off_t start) {
    return lineEnd == start || (lineEnd - start == 1 && lastByte == '\r');
  };
  off_t start = 0;
  bool found = false;
  for (off_t pos = st.st_size; pos > 0 && !found;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(buf.size())));
    pos -= static_cast<off_t>(n);
    if (auto r = preadAll(fd, buf.data(), n, pos, path); !r) return Fail(r.error());
    for (size_t i = n; i-- > 0;) {
      const off_t at = pos + static_cast<off_t>(i);
      if (buf[i] == '\n') {
        if (!empty(at + 1)) {
          start = at + 1;
          found = true;
          break;
        }
        lineEnd = at;
        continue;
      }
      if (at == lineEnd - 1) lastByte = buf[i];
      // Room for the line feed too, as forEachLine counts it.
      if (lineEnd - at >= static_cast<off_t>(MaxLineBytes))
        return Fail(Error::Wrap("read " + path + ": " + ErrLineTooLong.Message(), ErrLineTooLong));
    }
  }
  if (!found && empty(0)) return rawLine{};

  rawLine line;
  line.terminated = lineEnd < st.st_size;
  line.text.resize(static_cast<size_t>(lineEnd - start));
  if (auto r = preadAll(fd, line.text.data(), line.text.size(), start, path); !r)
    return Fail(r.error());
  if (line.text.back() == '\r') line.text.pop_back();
  return line;
}

}  // namespace

std::string parentOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

Result<void> syncDir(const std::string& dir) {
  const std::string d = dir.empty() ? "." : dir;
  const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + d, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Error::FromErrno("sync " + d, err));
  return {};
}

void SetFlushForTest(std::function<int(int fd)> flush) {
  std::lock_guard lock(flushMu);
  testFlush = std::move(flush);
}

void SetGatherWindowForTest(std::chrono::microseconds window) {
  gatherWindowUs = (window.count() > 0 ? window : GatherWindow).count();
}

Result<void> forEachLine(const std::string& path,
                         const std::function<bool(std::string_view line, bool terminated)>& fn) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  std::vector<char> buf(64 * 1024);
  std::string line;
  auto deliver = [&](bool terminated) { return fn(line, terminated); };
  Result<void> result;
  for (bool more = true; more;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(Error::FromErrno("read " + path, errno));
      break;
    }
    if (n == 0) {
      if (!line.empty()) deliver(false);
      break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (more && !chunk.empty()) {
      const size_t lf = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, lf);
      // Room for the line feed too: a longer line could never have been written.
      if (line.size() + piece.size() >= MaxLineBytes) {
        result = Fail(Error::Wrap("read " + path + ": " + ErrLineTooLong.Message(), ErrLineTooLong));
        more = false;
        break;
      }
      line.append(piece);
      if (lf == std::string_view::npos) break;
      chunk.remove_prefix(lf + 1);
      more = deliver(true);
      line.clear();
    }
  }
  ::close(fd);
  return result;
}

Result<newestLine> lastHash(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return newestLine{};
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  auto line = readNewestLine(fd, path);
  ::close(fd);
  if (!line) return Fail(line.error());
  if (line->text.empty()) return newestLine{};

  auto e = ParseEntry(line->text);
  if (!e)
    return Fail(Error::Wrap(
        "audit: last entry in " + path + " is unreadable: " + e.error().Message(), e.error()));
  const std::string kept = e->EntryHash;
  if (auto r = e->ComputeHash(e->PrevEntryHash); !r) return Fail(r.error());
  if (e->EntryHash != kept)
    return Fail("audit: last entry in " + path + " (" + e->ID +
                ") does not match its own hash; the trail was modified");
  return newestLine{kept, e->ID, e->TS, !line->terminated};
}

Result<SinkPtr> Open(const std::string& path) {
  const std::string dir = parentOf(path);
  if (auto r = mkdirAll(dir); !r) return Fail(r.error());

  bool created = false;
  auto opened = openTrail(path, created);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  auto fail = [fd](const Error& err) -> Result<SinkPtr> {
    ::close(fd);  // releases the lock
    return Fail(err);
  };
  if (created) {
    if (auto r = syncDir(dir); !r) return fail(r.error());
  }

  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const Error cause = Error::FromErrno("flock", errno);
    return fail(Error::Wrap(
        "audit: " + path + " is already open by another process: " + cause.Message(), cause));
  }

  auto newest = lastHash(path);
  if (!newest) return fail(newest.error());
  if (newest->unterminated) {
    // A crash cut the trail right before a line feed: the entry is whole, but
    // the next line would be glued onto it.
    if (auto r = writeAll(fd, "\n", path); !r) return fail(r.error());
    if (flushData(fd) != 0) return fail(Error::FromErrno("sync " + path, errno));
  }

  auto key = digestKey(path + ".key");
  if (!key) return fail(key.error());

  SinkPtr sink(new Sink(path, fd, std::move(newest->hash), std::move(*key)));
  // The flusher waits on a lock and a disk, never on deep calls.
  constexpr size_t flusherStack = 256 << 10;
  auto flusher = Thread::Start([s = sink.get()] { s->flushLoop(); }, flusherStack);
  if (!flusher) return Fail(Error::Wrap("audit: start the flusher: " + flusher.error().Message(),
                                        flusher.error()));
  sink->flusher_ = std::move(*flusher);
  return sink;
}

Sink::~Sink() {
  stopFlusher();
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

Result<uint64_t> Sink::Append(Entry& e, size_t othersRunning) {
  MutexLock lock(mu_);
  if (poisoned_) return Fail(*poisoned_);
  if (auto r = e.ComputeHash(prev_); !r) return Fail(r.error());
  auto line = EncodeEntry(e);
  if (!line) return Fail(line.error());
  if (line->size() + 1 > MaxLineBytes)
    return Fail("audit: entry " + e.ID + " is " + std::to_string(line->size()) + " bytes, over the " +
                std::to_string(MaxLineBytes) + " limit");
  line->push_back('\n');

  if (auto w = writeAll(fd_, *line, path_); !w) {
    poisoned_ = Error::Wrap(
        "audit: trail may be truncated after a failed write: " + w.error().Message(), w.error());
    return Fail(*poisoned_);
  }
  // The next entry chains to this line now, before it is durable: should the
  // flush fail, the sink is poisoned and nothing chains to it anyway.
  prev_ = e.EntryHash;
  if (written_ == taken_) waitingSince_ = std::chrono::steady_clock::now();
  // Those of the others already written wait in the file, unflushed.
  const uint64_t unflushed = written_ - flushed_;
  coming_ = othersRunning > unflushed ? othersRunning - unflushed : 0;
  // The flusher waits for the first line of a group, and for the last.
  if (written_ == taken_ || coming_ == 0) linesWait_.notify_one();
  return ++written_;
}

Result<void> Sink::Write(Entry& e) {
  auto seq = Append(e);
  if (!seq) return Fail(seq.error());
  MutexLock lock(mu_);
  std::optional<Result<void>> done;
  mu_.Wait(flushDone_, [&]() REQUIRES(mu_) { return (done = outcome(*seq)).has_value(); });
  return *done;
}

std::optional<Result<void>> Sink::outcome(uint64_t seq) const {
  if (flushed_ >= seq) return Result<void>{};
  // Never retried: the kernel may already have dropped the pages that failed.
  if (flushFailed_) return Result<void>(Fail(*flushFailed_));
  return std::nullopt;
}

void Sink::WhenDurable(uint64_t seq, Durability done) {
  std::optional<Result<void>> known;
  {
    MutexLock lock(mu_);
    known = outcome(seq);
    if (!known) {
      waiting_.emplace_back(seq, std::move(done));
      return;
    }
  }
  done(std::move(*known));
}

void Sink::flushLoop() {
  MutexLock lock(mu_);
  for (;;) {
    const auto due = [&]() REQUIRES(mu_) { return written_ > flushed_ && !flushFailed_; };
    mu_.Wait(linesWait_, [&]() REQUIRES(mu_) { return stopping_ || due(); });
    if (due()) {
      gather();
      flushOnce();
    } else if (stopping_) {
      return;
    }
  }
}

void Sink::gather() {
  mu_.WaitUntil(linesWait_, waitingSince_ + std::chrono::microseconds(gatherWindowUs.load()),
                [&]() REQUIRES(mu_) { return coming_ == 0 || closed_ || stopping_; });
}

void Sink::flushOnce() {
  flushing_ = true;
  const uint64_t covers = written_;
  taken_ = covers;
  const int fd = fd_;  // Close waits for the flush to end before closing it
  mu_.Unlock();
  const int rc = flushData(fd);
  const int err = errno;
  mu_.Lock();
  flushing_ = false;
  if (rc == 0) {
    flushed_ = covers;
  } else {
    const Error cause = Error::FromErrno("sync " + path_, err);
    flushFailed_ = Error::Wrap("audit: entry written but not durable: " + cause.Message(), cause);
    if (!poisoned_) poisoned_ = flushFailed_;
  }
  flushDone_.notify_all();
  std::vector<std::pair<Durability, Result<void>>> told;
  std::erase_if(waiting_, [&](auto& w) REQUIRES(mu_) {
    auto known = outcome(w.first);
    if (known) told.emplace_back(std::move(w.second), std::move(*known));
    return known.has_value();
  });
  if (told.empty()) return;
  mu_.Unlock();  // a writer told may append at once
  for (auto& [done, durable] : told) done(std::move(durable));
  mu_.Lock();
}

void Sink::stopFlusher() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
    linesWait_.notify_all();
  }
  flusher_.Join();
}

std::string Sink::Digest(std::string_view data) const { return HexLower(HmacSha256(key_, data)); }

Result<void> Sink::Close() {
  {
    MutexLock lock(mu_);
    if (closed_) return {};
    closed_ = true;
    poisoned_ = ErrClosed;
    linesWait_.notify_one();  // a gathering flusher flushes at once
    // Writers whose lines are in the file are still owed a flush (or a
    // failure), and the flusher uses fd_ without the lock.
    mu_.Wait(flushDone_, [&]() REQUIRES(mu_) {
      return !flushing_ && (flushed_ == written_ || flushFailed_);
    });
  }
  stopFlusher();
  MutexLock lock(mu_);
  if (fd_ < 0) return Fail(Error::FromErrno("close " + path_, EINVAL));
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return Fail(Error::FromErrno("close " + path_, errno));
  return {};
}

}  // namespace quillfen::audit

#include "audit/verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "audit/entry.h"
#include "audit/internal.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/thread.h"

namespace quillfen::audit {
namespace {

constexpr int64_t progressEvery = 8 << 20;
// Every line the agent writes begins with its "id" member.
constexpr std::string_view entryStart = "{\"";

// firstDifference is the offset of the first byte where `a` and `b` differ.
size_t firstDifference(std::string_view a, std::string_view b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  return i;
}

// hashOf is what ComputeHash gives for the entry whose own encoding `line`
// is, without encoding it a second time: the hashed encoding is the line
// without its "entryHash" member. Only texts and numbers follow that member,
// and a text holds no unescaped quote, so its last occurrence is the member.
std::string hashOf(std::string_view prev, std::string_view line, std::string_view entryHash) {
  std::string member = ",\"entryHash\":";
  AppendJSONString(member, entryHash);
  const size_t at = line.rfind(member);
  if (entryHash.empty() || at == std::string_view::npos) return {};
  std::string hashed;
  hashed.reserve(prev.size() + line.size());
  hashed.append(prev).append(line.substr(0, at)).append(line.substr(at + member.size()));
  return HexLower(Sha256(hashed));
}

// selfCheck is what one line says about itself, before its place in the
// chain is looked at.
struct selfCheck {
  bool empty = false;
  bool torn = false;     // unreadable, and the last line, without a line feed
  bool entryLike = false;  // begins as every entry the agent writes does
  std::string problem;   // empty: an entry in the agent's own form with its own hash
  std::string id, prevHash, hash;
};

selfCheck checkLine(std::string_view line, bool terminated) {
  selfCheck c;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    c.empty = true;
    return c;
  }
  c.entryLike = line.starts_with(entryStart);
  auto e = ParseEntry(line);
  if (!e) {
    c.torn = !terminated;
    c.problem = (terminated ? "unreadable: "
                            : "unreadable and without a line feed, as a crash leaves a write "
                              "cut short: ") +
                e.error().Message();
    return c;
  }
  c.id = e->ID;
  // The form first: a line the agent wrote is its entry's own encoding, so a
  // change of order, spacing, letter case or members shows here even when
  // every value, and so the hash, is unchanged.
  auto encoded = EncodeEntry(*e);
  if (!encoded) {
    c.problem = encoded.error().Message();
  } else if (*encoded != line) {
    c.problem = "is not the agent's own encoding of its entry (first difference at byte " +
                std::to_string(firstDifference(*encoded, line) + 1) + "): the line was modified";
  } else if (hashOf(e->PrevEntryHash, line, e->EntryHash) != e->EntryHash) {
    c.problem = "does not match its own hash";
  }
  c.prevHash = std::move(e->PrevEntryHash);
  c.hash = std::move(e->EntryHash);
  return c;
}

// batch holds lines read but not yet checked, in one buffer.
struct batch {
  struct line {
    size_t at, size;
    bool terminated;
  };
  std::string text;
  std::vector<line> lines;

  static constexpr size_t fullBytes = 4 << 20;

  std::string_view textOf(const line& l) const { return std::string_view(text).substr(l.at, l.size); }

  // Check runs checkLine on every line, spread over the processor's cores:
  // a line's own checks need nothing from its neighbours.
  std::vector<selfCheck> Check() const {
    std::vector<selfCheck> out(lines.size());
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    const size_t per = (lines.size() + workers - 1) / workers;
    auto run = [&](size_t from) {
      for (size_t i = from; i < std::min(from + per, lines.size()); ++i)
        out[i] = checkLine(textOf(lines[i]), lines[i].terminated);
    };
    // Lines nest as deep as the reader allows and the checks recurse, so
    // every slice runs on a thread with a known stack, the first included.
    std::vector<Thread> threads;
    for (size_t from = 0; from < lines.size(); from += per) {
      auto t = Thread::Start([&run, from] { run(from); });
      if (t)
        threads.push_back(std::move(*t));
      else
        run(from);  // no thread to spare: the slice is checked here instead
    }
    for (Thread& t : threads) t.Join();
    return out;
  }
};

// chainWalk follows the chain through checked lines in file order and
// records in `v` how far it holds.
struct chainWalk {
  Verification& v;
  const VerifyOptions& opts;
  int64_t offset = 0;  // where the next line to link starts
  std::string prev;    // the hash the next entry must name

  bool broken(std::string id, std::string problem) {
    v.BrokenLine = v.Lines;
    v.BrokenOffset = offset;
    v.BrokenID = std::move(id);
    v.Problem = std::move(problem);
    return false;
  }

  bool link(const batch::line& l, selfCheck& c) {
    ++v.Lines;
    const int64_t next = offset + static_cast<int64_t>(l.size) + (l.terminated ? 1 : 0);
    if (c.empty) {
      offset = next;
      return true;
    }
    if (!c.problem.empty()) {
      // Only a file that already looks like a trail can hold a cut entry: a
      // token or key file has no line feed either.
      const bool trailLike = v.Entries > 0 || c.entryLike;
      v.Torn = c.torn && trailLike;
      v.NotATrail = !trailLike;
      if (v.NotATrail)
        c.problem = "does not begin as an audit entry does and no entry comes before it: the file "
                    "does not look like an audit trail";
      return broken(std::move(c.id), std::move(c.problem));
    }
    if (c.prevHash != prev)
      return broken(std::move(c.id), prev.empty()
                                         ? "names a previous entry, but none comes before it"
                                         : "does not chain to the entry before it");
    prev = c.hash;
    if (++v.Entries == 1) {
      v.FirstID = c.id;
      v.FirstHash = c.hash;
    }
    if (!opts.Anchor.empty() && c.hash == opts.Anchor) v.AnchorFound = true;
    v.NewestID = std::move(c.id);
    v.NewestHash = std::move(c.hash);
    offset = next;
    return true;
  }
};

}  // namespace

Result<Verification> VerifyTrail(const std::string& path, const VerifyOptions& opts) {
  Verification v;
  int64_t total = 0;
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0) total = st.st_size;
  int64_t nextProgress = progressEvery;
  chainWalk walk{.v = v, .opts = opts};
  batch pending;
  auto checkPending = [&] {
    std::vector<selfCheck> checks = pending.Check();
    bool whole = true;
    for (size_t i = 0; i < checks.size() && whole; ++i)
      whole = walk.link(pending.lines[i], checks[i]);
    pending.text.clear();
    pending.lines.clear();
    if (whole && opts.Progress && walk.offset >= nextProgress) {
      opts.Progress(walk.offset, total);
      nextProgress = walk.offset + progressEvery;
    }
    return whole;
  };
  auto read = forEachLine(path, [&](std::string_view line, bool terminated) {
    pending.lines.push_back({pending.text.size(), line.size(), terminated});
    pending.text.append(line);
    return pending.text.size() < batch::fullBytes || checkPending();
  });
  if (!read && !read.error().Is(ErrLineTooLong)) return Fail(read.error());
  if (!v.Whole() || !checkPending()) return v;
  if (!read) {
    ++v.Lines;  // the line being read when the limit was hit
    walk.broken("", "longer than 1048576 bytes with its line feed");
  }
  return v;
}

Result<Head> NewestEntry(const std::string& path) {
  // A missing trail is an error here, where Open would create it.
  if (struct stat st {}; ::stat(path.c_str(), &st) != 0)
    return Fail(Error::FromErrno("open " + path, errno));
  auto newest = lastHash(path);
  if (!newest) return Fail(newest.error());
  return Head{newest->id, newest->ts, newest->hash};
}

}  // namespace quillfen::audit

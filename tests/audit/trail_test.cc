#include "audit/trail.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "audit/internal.h"
#include "audit/verify.h"
#include "base/crypto.h"
#include "testing/tempdir.h"

namespace quillfen::audit {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A trail in a fresh temporary folder, with LevelDB-style tamper helpers that
// change the file behind the sink's back.
class Trail : public ::testing::Test {
 public:  // the tamper table reaches these through a Trail&
  void TearDown() override {
    SetFlushForTest(nullptr);
    SetGatherWindowForTest({});
  }

  SinkPtr MustOpen() {
    auto s = Open(path_);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return s ? *s : nullptr;
  }

  // Appends n entries through a sink of its own and closes it.
  void WriteEntries(int n) {
    SinkPtr s = MustOpen();
    ASSERT_NE(s, nullptr);
    for (int i = 0; i < n; ++i) {
      Entry e = New("image.list", "tool", "image.list", ResultSuccess);
      ASSERT_TRUE(s->Write(e).has_value());
    }
    ASSERT_TRUE(s->Close().has_value());
  }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(path_));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // Tamper helpers: each rewrites the trail file in place.
  void IncrementByte(size_t offset) {
    std::string data = ReadAll(path_);
    ASSERT_LT(offset, data.size());
    data[offset] = static_cast<char>(data[offset] + 1);
    WriteAll(path_, data);
  }
  size_t OffsetInLine(size_t line, std::string_view needle) const {
    const std::string data = ReadAll(path_);
    size_t start = 0;
    for (size_t i = 0; i < line; ++i) start = data.find('\n', start) + 1;
    return data.find(needle, start) + needle.size();
  }
  void CutTail(size_t bytes) {
    const std::string data = ReadAll(path_);
    WriteAll(path_, data.substr(0, data.size() - bytes));
  }
  void RemoveKey() { fs::remove(path_ + ".key"); }

  testenv::TempDir tmp_{"audit_test"};
  std::string root_ = tmp_.Str();
  std::string path_ = root_ + "/log/oci/audit.jsonl";
};

Entry Fixed() {
  Entry e;
  e.ID = "018bcfe568000123456789abcdef";
  e.TS = 1700000000000;
  e.Recorded = e.TS;
  e.Action = "image.list";
  e.Target = {"tool", "image.list"};
  e.Result = "success";
  return e;
}

TEST_F(Trail, OpenCreatesFoldersTrailAndKeyAndWritesTheExactLine) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ModeOf(root_ + "/log"), 0700u);
  EXPECT_EQ(ModeOf(root_ + "/log/oci"), 0700u);
  EXPECT_EQ(ModeOf(path_), 0600u);
  EXPECT_EQ(ModeOf(path_ + ".key"), 0600u);
  EXPECT_EQ(ReadAll(path_ + ".key").size(), 32u);
  EXPECT_FALSE(fs::exists(path_ + ".key.tmp"));
  EXPECT_EQ(ReadAll(path_), "");

  Entry e = Fixed();
  ASSERT_TRUE(s->Write(e).has_value());
  const std::string body =
      R"({"id":"018bcfe568000123456789abcdef","tsEpochMs":1700000000000,)"
      R"("recordedEpochMs":1700000000000,"actor":{},"action":"image.list",)"
      R"("target":{"kind":"tool","id":"image.list"},"result":"success",)";
  const std::string tail = R"("legalHold":false})";
  // The first entry has no "prevEntryHash"; its hash covers the line without "entryHash".
  const std::string hash = HexLower(Sha256(body + tail));
  EXPECT_EQ(e.EntryHash, hash);
  EXPECT_EQ(e.PrevEntryHash, "");
  EXPECT_EQ(ReadAll(path_), body + R"("entryHash":")" + hash + "\"," + tail + "\n");
}

TEST_F(Trail, EntriesChainAcrossCloseAndReopen) {
  WriteEntries(2);
  WriteEntries(1);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  std::string prev;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    auto e = ParseEntry(line);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->PrevEntryHash, prev);
    // To check a line by hand: drop "entryHash", put "prevEntryHash" in front.
    const size_t at = line.find(",\"entryHash\":\"");
    const std::string rest = line.substr(0, at) + line.substr(line.find('"', at + 14) + 1);
    EXPECT_EQ(HexLower(Sha256(prev + rest)), e->EntryHash);
    prev = e->EntryHash;
  }
  auto v = VerifyTrail(path_);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Whole()) << v->Problem;
  EXPECT_EQ(v->Entries, 3);
}

TEST_F(Trail, TamperedTrails) {
  struct Case {
    std::string name;
    std::function<void(Trail&)> tamper;
    std::string openError;  // empty: Open succeeds and the next entry chains on
    int64_t brokenLine;     // what the whole-trail check reports; 0: whole
    std::string problem;
  };
  const Case cases[] = {
      {"newest line changed",
       [](Trail& t) { t.IncrementByte(t.OffsetInLine(2, R"("action":"image.l)")); },
       "does not match its own hash; the trail was modified", 3, "does not match its own hash"},
      {"older line changed, unnoticed at opening",
       [](Trail& t) { t.IncrementByte(t.OffsetInLine(1, R"("action":"image.l)")); }, "", 2,
       "does not match its own hash"},
      {"newest line cut in the middle", [](Trail& t) { t.CutTail(40); },
       "is unreadable: json: ", 3, "unreadable and without a line feed"},
      {"trailing empty lines",
       [](Trail& t) { WriteAll(t.path_, ReadAll(t.path_) + "\n\r\n\n"); }, "", 0, ""},
      {"more trailing empty lines than one read from the end holds",
       [](Trail& t) {
         std::string empties;
         for (int i = 0; i < 50000; ++i) empties += "\r\n";
         WriteAll(t.path_, ReadAll(t.path_) + empties);
       },
       "", 0, ""},
      {"line feed of the newest line lost", [](Trail& t) { t.CutTail(1); }, "", 0, ""},
      {"middle line removed",
       [](Trail& t) {
         const auto l = t.Lines();
         WriteAll(t.path_, l[0] + "\n" + l[2] + "\n");
       },
       "", 2, "does not chain to the entry before it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ + "/log");
    WriteEntries(3);
    const std::vector<std::string> before = Lines();
    c.tamper(*this);

    auto v = VerifyTrail(path_);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->BrokenLine, c.brokenLine) << v->Problem;
    EXPECT_NE(v->Problem.find(c.problem), std::string::npos) << v->Problem;

    auto s = Open(path_);
    if (!c.openError.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().Message().find("audit: last entry in " + path_), std::string::npos)
          << s.error().Message();
      EXPECT_NE(s.error().Message().find(c.openError), std::string::npos) << s.error().Message();
      if (c.openError.starts_with("does not match")) {  // names the entry
        EXPECT_NE(s.error().Message().find("(" + ParseEntry(before[2])->ID + ")"),
                  std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    Entry e = New("image.pull", "tool", "image.pull", ResultFailure);
    ASSERT_TRUE((*s)->Write(e).has_value());
    EXPECT_EQ(e.PrevEntryHash, ParseEntry(before[2])->EntryHash);
    ASSERT_TRUE((*s)->Close().has_value());
    if (c.brokenLine == 0) {
      v = VerifyTrail(path_);
      ASSERT_TRUE(v.has_value());
      EXPECT_TRUE(v->Whole()) << v->BrokenLine << ": " << v->Problem;
      EXPECT_EQ(v->Entries, 4);
    }
  }
}

TEST_F(Trail, KeyFile) {
  WriteEntries(1);
  const std::string key = ReadAll(path_ + ".key");
  {
    SinkPtr s = MustOpen();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Digest("{\"a\":1}"), HexLower(HmacSha256(key, "{\"a\":1}")));
  }

  // A short key is refused and left as it is: replacing it would rekey the trail.
  WriteAll(path_ + ".key", key.substr(0, 31));
  auto s = Open(path_);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "audit: " + path_ + ".key is 31 bytes, expected 32; refusing to rekey the trail");
  EXPECT_EQ(ReadAll(path_ + ".key"), key.substr(0, 31));
  // The failed Open let go of the trail.
  WriteAll(path_ + ".key", key);
  ASSERT_NE(MustOpen(), nullptr);

  // A missing key is made anew.
  RemoveKey();
  SinkPtr fresh = MustOpen();
  ASSERT_NE(fresh, nullptr);
  const std::string newKey = ReadAll(path_ + ".key");
  EXPECT_EQ(newKey.size(), 32u);
  EXPECT_NE(newKey, key);
}

TEST_F(Trail, SecondOpenerIsRefusedUntilClose) {
  SinkPtr first = MustOpen();
  ASSERT_NE(first, nullptr);
  auto second = Open(path_);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Message().starts_with("audit: " + path_ +
                                                   " is already open by another process: "))
      << second.error().Message();
  EXPECT_EQ(second.error().Code(), std::errc::operation_would_block);

  ASSERT_TRUE(first->Close().has_value());
  EXPECT_NE(MustOpen(), nullptr);
}

TEST_F(Trail, SizeLimitCountsTheLineFeed) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  Entry first = Fixed();
  ASSERT_TRUE(s->Write(first).has_value());

  // Pad "why" so the chained encoding is exactly `size` bytes.
  auto sized = [&](size_t size) {
    Entry e = Fixed();
    e.Why = "x";
    Entry probe = e;
    EXPECT_TRUE(probe.ComputeHash(first.EntryHash).has_value());
    const size_t base = EncodeEntry(probe)->size();
    e.Why.append(size - base, 'x');
    return e;
  };
  Entry over = sized(MaxLineBytes);
  auto w = s->Write(over);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "audit: entry " + over.ID + " is 1048576 bytes, over the 1048576 limit");

  Entry fits = sized(MaxLineBytes - 1);
  ASSERT_TRUE(s->Write(fits).has_value());
  EXPECT_EQ(fits.PrevEntryHash, first.EntryHash);  // the refused entry left no trace
  ASSERT_TRUE(s->Close().has_value());

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size() + 1, MaxLineBytes);
  EXPECT_NE(MustOpen(), nullptr);  // the newest line is read back within the limit
}

// Opening reads only the newest line, from the end: an over-long older line
// (which the writer never makes) is the whole-trail check's to find, and a
// huge trail opens as fast as a small one. The hole of a sparse file stands
// for gigabytes of older lines, a single one of them far over the limit.
TEST_F(Trail, OpeningReadsOnlyTheNewestLine) {
  WriteEntries(1);
  const std::string first = Lines()[0];
  WriteAll(path_, ReadAll(path_) + std::string(MaxLineBytes, 'x') + "\n");
  auto s = Open(path_);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Is(ErrLineTooLong)) << s.error().Message();
  EXPECT_EQ(s.error().Message(),
            "read " + path_ + ": line too long (over 1048576 bytes with its line feed)");

  // The first entry again, after the hole.
  fs::resize_file(path_, 8ull << 30);
  std::ofstream(path_, std::ios::binary | std::ios::app) << "\n" + first + "\n";
  SinkPtr sink = MustOpen();
  ASSERT_NE(sink, nullptr);
  Entry e = New("image.pull", "tool", "image.pull", ResultFailure);
  ASSERT_TRUE(sink->Write(e).has_value());
  EXPECT_EQ(e.PrevEntryHash, ParseEntry(first)->EntryHash);
  ASSERT_TRUE(sink->Close().has_value());

  auto v = VerifyTrail(path_);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->BrokenLine, 2);
  EXPECT_EQ(v->Entries, 1);
  EXPECT_EQ(v->Problem, "longer than 1048576 bytes with its line feed");
}

TEST_F(Trail, CloseEndsWriting) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Close().has_value());
  Entry e = Fixed();
  auto w = s->Write(e);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "audit: trail is closed");
  EXPECT_TRUE(w.error().Is(ErrClosed));
  EXPECT_TRUE(s->Close().has_value());
  EXPECT_EQ(ReadAll(path_), "");
}

// A write cut short by the file size limit leaves a partial line: the sink
// refuses everything after it, and the next Open reports the torn line.
TEST_F(Trail, FailedWritePoisonsTheSink) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  Entry first = Fixed();
  ASSERT_TRUE(s->Write(first).has_value());
  const size_t size = ReadAll(path_).size();

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = size + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Entry e = Fixed();
  auto w = s->Write(e);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(w.error().Message().starts_with(
      "audit: trail may be truncated after a failed write: write " + path_ + ": "))
      << w.error().Message();
  EXPECT_EQ(w.error().Code(), std::errc::file_too_large);
  EXPECT_EQ(ReadAll(path_).size(), size + 100);

  Entry later = Fixed();
  auto again = s->Write(later);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), w.error().Message());
  EXPECT_EQ(ReadAll(path_).size(), size + 100);
  ASSERT_TRUE(s->Close().has_value());

  auto reopened = Open(path_);
  ASSERT_FALSE(reopened.has_value());
  EXPECT_NE(reopened.error().Message().find("is unreadable"), std::string::npos);
}

TEST_F(Trail, FailedFlushIsNeverRetried) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  SetFlushForTest([](int) {
    errno = EIO;
    return -1;
  });
  Entry e = Fixed();
  auto w = s->Write(e);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "audit: entry written but not durable: sync " + path_ + ": input/output error");
  EXPECT_EQ(w.error().Code(), std::errc::io_error);

  SetFlushForTest(nullptr);  // the disk recovers; the sink does not
  Entry later = Fixed();
  auto again = s->Write(later);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), w.error().Message());
  EXPECT_EQ(Lines().size(), 1u);
  ASSERT_TRUE(s->Close().has_value());
  auto late = s->Write(later);
  EXPECT_TRUE(late.error().Is(ErrClosed));
}

// Values that change form when written and read again must still verify:
// floats that Boost alone would read a step off, negative zero, big integers,
// unsorted nested members, invalid UTF-8 (in names too) and escaped characters.
TEST_F(Trail, LinesVerifyAfterAWriteAndReadRoundTrip) {
  auto after = ParseJSON(R"({"z":{"b":1,"a":[{"y":true,"x":null}]},"big":18446744073709551615,)"
                         R"("neg":-9223372036854775808,"e":1e21,"tiny":1e-7,"f":0.11235779824475989,)"
                         R"("g":-222476.10188395146,"esc":"<a&b>\u2028\u0007\"\\"})");
  ASSERT_TRUE(after.has_value());
  Entry e = Fixed();
  for (const auto& m : after->get_object()) e.After[std::string(m.key())] = m.value();
  e.After["negzero"] = -0.0;
  e.After["huge"] = 9223372036854775808.0;
  e.After["bad\xff"] = "caf\xc3 \xe2\x82";
  e.Before["k"] = json::array{1.5, "\xed\xa0\x80"};
  e.Why = "bad \xff byte";
  e.Actor = {"u", "quillfen_ops", "bearer-token", "127.0.0.1", ""};

  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Write(e).has_value());
  Entry second = Fixed();
  second.After["n"] = 0.1;
  // Texts that look like the chain's own member, which the check must not take for it.
  second.After["entryHash"] = json::object{{"entryHash", "0"}};
  second.Why = R"(,"entryHash":"0")";
  second.Where = "\",\"entryHash\":\"";
  ASSERT_TRUE(s->Write(second).has_value());
  ASSERT_TRUE(s->Close().has_value());

  const std::string line = Lines()[0];
  EXPECT_NE(line.find(R"("after":{"bad�":"caf� ��","big":18446744073709551615,"e":1e+21,)"
                      R"("esc":"\u003ca\u0026b\u003e\u2028\u0007\"\\","f":0.11235779824475989,)"
                      R"("g":-222476.10188395146,"huge":9223372036854776000,)"
                      R"("neg":-9223372036854775808,"negzero":0,"tiny":1e-7,)"
                      R"("z":{"a":[{"x":null,"y":true}],"b":1}})"),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("actor":{"userId":"u","apiKeyId":"quillfen_ops",)"
                      R"("serviceName":"bearer-token","sourceIp":"127.0.0.1"})"),
            std::string::npos);

  // Every line, not just the newest, reads back to the same bytes.
  for (const std::string& l : Lines()) {
    auto parsed = ParseEntry(l);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*EncodeEntry(*parsed), l);
  }
  auto v = VerifyTrail(path_);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Whole()) << v->BrokenLine << ": " << v->Problem;
  EXPECT_NE(MustOpen(), nullptr);
}

TEST_F(Trail, EntriesThatCannotBeWrittenLeaveTheSinkUsable) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  Entry bad = Fixed();
  bad.After["x"] = std::numeric_limits<double>::infinity();
  auto w = s->Write(bad);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "json: unsupported value: +Inf");
  Entry good = Fixed();
  ASSERT_TRUE(s->Write(good).has_value());
  EXPECT_EQ(good.PrevEntryHash, "");
}

TEST_F(Trail, ConcurrentWritersFormOneChain) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  constexpr int threads = 4, each = 25;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        Entry e = New("agent.ping", "tool", "agent.ping", ResultSuccess);
        EXPECT_TRUE(s->Write(e).has_value());
      }
    });
  for (auto& t : pool) t.join();
  ASSERT_TRUE(s->Close().has_value());
  auto v = VerifyTrail(path_);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Whole()) << v->BrokenLine << ": " << v->Problem;
  EXPECT_EQ(v->Entries, threads * each);
}

// Polls `done` for up to ten seconds, so a broken sink fails the test instead
// of hanging it.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

off_t FileSize(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_size;
}

// Each Write that returned success must have had its whole line in the file
// when a flush that then succeeded began. The flush notes the file's size as
// it starts; a writer notes, on return, the most any finished flush covered.
TEST_F(Trail, EveryReturnedWriteIsCoveredByALaterFlush) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  std::atomic<off_t> durable{0};
  SetFlushForTest([&](int fd) {
    const off_t size = FileSize(fd);
    // A slow disk, so that writers queue up behind the flush.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int rc = ::fdatasync(fd);
    if (rc == 0) {
      off_t seen = durable.load();
      while (seen < size && !durable.compare_exchange_weak(seen, size)) {
      }
    }
    return rc;
  });

  constexpr int threads = 8, each = 40;
  std::mutex mu;
  std::map<std::string, off_t> coveredAtReturn;  // entry id -> durable bytes when Write returned
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = 0; i < each; ++i) {
        Entry e = New("agent.ping", "tool", "agent.ping", ResultSuccess);
        ASSERT_TRUE(s->Write(e).has_value());
        const off_t covered = durable.load();
        std::lock_guard lock(mu);
        coveredAtReturn[e.ID] = covered;
      }
    });
  for (auto& t : pool) t.join();
  ASSERT_TRUE(s->Close().has_value());

  auto v = VerifyTrail(path_);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Whole()) << v->BrokenLine << ": " << v->Problem;
  EXPECT_EQ(v->Entries, threads * each);
  ASSERT_EQ(coveredAtReturn.size(), static_cast<size_t>(threads * each));
  off_t end = 0;
  for (const std::string& line : Lines()) {
    end += static_cast<off_t>(line.size() + 1);
    const std::string id = ParseEntry(line)->ID;
    EXPECT_LE(end, coveredAtReturn.at(id)) << id << " returned before a flush covered it";
  }
}

// Writers waiting on a flush that fails all fail with its error, and that
// flush is never repeated for them.
TEST_F(Trail, FailedSharedFlushFailsEveryPendingWriter) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  constexpr int threads = 6;
  std::atomic<int> flushes{0};
  std::atomic<bool> allWritten{false};
  SetFlushForTest([&](int) {
    ++flushes;
    // Hold the first flush until every writer has its line in the file.
    allWritten = WaitUntil([&] {
      const std::string data = ReadAll(path_);
      return std::count(data.begin(), data.end(), '\n') == threads;
    });
    errno = EIO;
    return -1;
  });

  std::vector<std::optional<Error>> errors(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      Entry e = Fixed();
      auto w = s->Write(e);
      if (!w) errors[t] = w.error();
    });
  for (auto& t : pool) t.join();

  EXPECT_TRUE(allWritten.load());
  EXPECT_EQ(flushes.load(), 1);
  const std::string want = "audit: entry written but not durable: sync " + path_ +
                           ": input/output error";
  for (int t = 0; t < threads; ++t) {
    ASSERT_TRUE(errors[t].has_value()) << "writer " << t << " returned success";
    EXPECT_EQ(errors[t]->Message(), want);
  }

  SetFlushForTest(nullptr);  // the disk recovers; the sink does not
  Entry later = Fixed();
  auto again = s->Write(later);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), want);
  EXPECT_EQ(flushes.load(), 1);
  EXPECT_EQ(Lines().size(), static_cast<size_t>(threads));
  ASSERT_TRUE(s->Close().has_value());
  EXPECT_TRUE(s->Write(later).error().Is(ErrClosed));
}

// Lines whose writers announce one another share one flush; a line whose
// announced company never comes is still flushed, once the wait runs out.
TEST_F(Trail, AnnouncedLinesShareOneFlush) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  std::mutex mu;
  std::vector<off_t> flushedSizes;  // the file's size as each flush began
  SetFlushForTest([&](int fd) {
    const off_t size = FileSize(fd);
    std::lock_guard lock(mu);
    flushedSizes.push_back(size);
    return ::fdatasync(fd);
  });
  std::atomic<int> durable{0};
  auto append = [&](size_t othersRunning) {
    Entry e = New("image.list", "tool", "image.list", ResultSuccess);
    auto seq = s->Append(e, othersRunning);
    ASSERT_TRUE(seq.has_value()) << seq.error().Message();
    s->WhenDurable(*seq, [&](Result<void> r) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      ++durable;
    });
  };

  // Three calls running: each writer counts the two others. The pauses give
  // a flusher that did not wait the time to flush a line alone; the window
  // is wide, so no stall of this machine can end it early.
  SetGatherWindowForTest(std::chrono::seconds(30));
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(400));
    append(2);
  }
  ASSERT_TRUE(WaitUntil([&] { return durable.load() == 3; }));
  const off_t three = static_cast<off_t>(ReadAll(path_).size());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(flushedSizes, std::vector<off_t>{three}) << "the three lines took several flushes";
  }

  SetGatherWindowForTest(std::chrono::milliseconds(20));
  append(4);  // the four others end without an entry: the window ends the wait
  ASSERT_TRUE(WaitUntil([&] { return durable.load() == 4; }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(flushedSizes.size(), 2u);
  }
  SetGatherWindowForTest({});
  ASSERT_TRUE(s->Close().has_value());
  auto v = VerifyTrail(path_);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->Whole()) << v->BrokenLine << ": " << v->Problem;
  EXPECT_EQ(v->Entries, 4);
}

// Close must not pull the file from under a flush in flight, and the writer
// behind that flush still gets its answer.
TEST_F(Trail, CloseWaitsForTheFlushInFlight) {
  SinkPtr s = MustOpen();
  ASSERT_NE(s, nullptr);
  std::atomic<bool> inFlush{false}, release{false};
  std::atomic<int> flushResult{-2};
  SetFlushForTest([&](int fd) {
    inFlush = true;
    WaitUntil([&] { return release.load(); });
    flushResult = ::fdatasync(fd);
    return flushResult.load();
  });

  Result<void> written = Fail("not yet");
  std::thread writer([&] {
    Entry e = Fixed();
    written = s->Write(e);
  });
  ASSERT_TRUE(WaitUntil([&] { return inFlush.load(); }));
  std::atomic<bool> closed{false};
  Result<void> closing;
  std::thread closer([&] {
    closing = s->Close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed.load()) << "Close returned while a flush was in flight";
  release = true;
  writer.join();
  closer.join();

  EXPECT_EQ(flushResult.load(), 0) << "the flush ran on a closed descriptor";
  EXPECT_TRUE(written.has_value()) << written.error().Message();
  EXPECT_TRUE(closing.has_value()) << closing.error().Message();
  EXPECT_EQ(Lines().size(), 1u);
  Entry late = Fixed();
  EXPECT_TRUE(s->Write(late).error().Is(ErrClosed));
}

TEST(Entry, NewStampsOneReading) {
  const auto before = types::NowEpochMs();
  Entry e = New("container.stop", "tool", "container.stop", ResultDenied);
  EXPECT_GE(e.TS, before);
  EXPECT_EQ(e.Recorded, e.TS);
  EXPECT_TRUE(types::ValidID(e.ID)) << e.ID;
  EXPECT_EQ(e.Target.String(), "tool:container.stop");
  EXPECT_EQ(e.Result, "denied");
  EXPECT_FALSE(e.LegalHold);
}

}  // namespace
}  // namespace quillfen::audit

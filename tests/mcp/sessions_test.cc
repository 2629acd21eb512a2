// The session table on its own: identifiers, the cap with its on-demand
// reap and its eviction of idle sessions, lookups by kind, drops and idle
// expiry at the exact boundary.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "base/crypto.h"
#include "base/log.h"
#include "mcp/internal.h"

namespace quillfen::mcp {
namespace {

using std::chrono::steady_clock;

class SessionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    SetLogSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    SetLogSinkForTest({});
    SetRandomSourceForTest({});
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // mint answers a new session, in use until the answer is dropped.
  sessionUse mint(bool legacy) {
    auto s = legacy ? srv_->newSession("2024-11-05", true) : srv_->newSession("2025-06-18", false);
    EXPECT_TRUE(s.has_value());
    return s.has_value() ? std::move(*s) : sessionUse{};
  }
  // idle mints a session nothing uses, and answers it.
  std::shared_ptr<session> idle(bool legacy = false) { return mint(legacy).get(); }

  // use builds the server afresh with `opts`.
  void use(Options opts) { srv_ = std::make_unique<serverCore>(std::move(opts)); }

  std::unique_ptr<serverCore> srv_ = std::make_unique<serverCore>(Options{});
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(SessionTable, IdentifierShape) {
  auto a = mint(false);
  auto b = mint(true);
  ASSERT_TRUE(a && b);
  // The whole id has to match: the prefix and exactly 32 characters of the URL-safe base64
  // alphabet.
  const std::regex shape("sess-[A-Za-z0-9_-]{32}");
  EXPECT_TRUE(std::regex_match(a->id, shape)) << a->id;
  EXPECT_TRUE(std::regex_match(b->id, shape)) << b->id;
  EXPECT_NE(a->id, b->id);
  EXPECT_EQ(a->proto, "2025-06-18");
  EXPECT_EQ(b->proto, "2024-11-05");
  EXPECT_TRUE(b->legacy);
  EXPECT_EQ(srv_->sessions.size(), 2);
}

TEST_F(SessionTable, CapRefusesWhenEverySessionIsInUseAndLogsTheRequester) {
  use({.MaxSessions = 2});
  auto a = mint(false);
  auto b = mint(true);
  ASSERT_TRUE(a && b);
  auto third = srv_->newSession("2025-06-18", false);
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(*third);
  auto legacy = srv_->newSession("2024-11-05", true);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_FALSE(*legacy);
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" mcp: refusing initialize, session cap 2 reached\n"), std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find(" mcp: refusing legacy SSE stream, session cap 2 reached\n"),
            std::string::npos)
      << got[1];
  EXPECT_EQ(srv_->sessions.size(), 2);
}

// A full table makes room by ending its least recently used session not in
// use; a session in use (its stream open, a message being answered) stays,
// however old, and a table of sessions all in use refuses.
TEST_F(SessionTable, FullTableEndsTheLeastRecentlyUsedSessionNotInUse) {
  using namespace std::chrono_literals;
  use({.MaxSessions = 4});
  auto oldestInUse = idle();
  auto legacy = mint(true);  // a legacy session is its open stream
  auto older = idle();
  auto newer = idle();
  const auto now = steady_clock::now();
  srv_->sessions.setLastSeenForTest(oldestInUse->id, now - 40s);
  srv_->sessions.setLastSeenForTest(legacy->id, now - 30s);
  srv_->sessions.setLastSeenForTest(older->id, now - 20s);
  srv_->sessions.setLastSeenForTest(newer->id, now - 10s);
  const sessionUse held = srv_->sessions.use(oldestInUse->id);
  ASSERT_TRUE(held);

  sessionUse first = mint(false);
  ASSERT_TRUE(first);
  EXPECT_TRUE(older->done);
  EXPECT_EQ(srv_->sessions.lookup(older->id, false), nullptr);
  EXPECT_FALSE(newer->done);
  sessionUse second = mint(false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(newer->done);
  EXPECT_FALSE(oldestInUse->done);
  EXPECT_FALSE(legacy->done);
  EXPECT_EQ(srv_->sessions.size(), 4);

  auto refused = srv_->newSession("2025-06-18", false);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(*refused);
  // Once its request is answered, a session may make room again.
  const auto firstSession = first.get();
  first = sessionUse{};
  EXPECT_TRUE(mint(false));
  EXPECT_TRUE(firstSession->done);
  EXPECT_FALSE(oldestInUse->done);

  // Three evictions within the minute: one line, at the first.
  auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" mcp: session cap 4 reached: ended 1 least recently used idle "
                        "session(s) to admit new ones\n"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find(" mcp: refusing initialize, session cap 4 reached\n"), std::string::npos)
      << got[1];
}

TEST(CountedLog, AtMostOneReportAMinuteWithTheCount) {
  using namespace std::chrono_literals;
  countedLog log;
  const auto t0 = steady_clock::now();
  EXPECT_EQ(log.due(t0), 0);  // nothing happened, nothing to say
  log.note();
  EXPECT_EQ(log.due(t0), 1);
  log.note();
  log.note();
  EXPECT_EQ(log.due(t0 + 59s), 0);
  EXPECT_EQ(log.due(t0 + 60s), 2);
  EXPECT_EQ(log.due(t0 + 10min), 0);  // counted once
  log.note();
  EXPECT_EQ(log.due(t0 + 10min), 1);
  EXPECT_EQ(serverCore::evictionLine(8, 3),
            "mcp: session cap 8 reached: ended 3 least recently used idle session(s) to admit "
            "new ones");
}

// Retry-After of a refusal for want of a free session or stream: the next
// ping of a stream, its write deadline, a second.
TEST(SessionSettings, BusyRetryAfterFollowsKeepAliveAndWriteTimeout) {
  using namespace std::chrono_literals;
  struct Case {
    Options opts;
    int want;
  };
  const Case cases[] = {
      {{}, 26},
      {{.KeepAlive = 5s}, 16},
      {{.KeepAlive = 5s, .Limits = {.WriteTimeout = 3s}}, 9},
      {{.SessionTTL = 2s}, 12},  // a keep-alive of 1 s, a third of the lifetime raised to 1 s
      {{.KeepAlive = 1500ms, .Limits = {.WriteTimeout = 1s}}, 3},  // fraction dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(serverCore(c.opts).busyRetryAfter(), c.want);
  }
}

TEST_F(SessionTable, NegativeCapNeverRefuses) {
  use({.MaxSessions = -1});
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(idle(i % 2 == 0));
  EXPECT_EQ(srv_->sessions.size(), 300);
}

TEST_F(SessionTable, FullTableReapsIdleSessionsOnDemand) {
  use({.SessionTTL = std::chrono::minutes(1), .MaxSessions = 3});
  auto idle1 = idle(false);
  auto idle2 = idle(true);
  auto busy = mint(false);
  // make two of them look idle for longer than the lifetime
  const auto old = steady_clock::now() - std::chrono::minutes(2);
  srv_->sessions.setLastSeenForTest(idle1->id, old);
  srv_->sessions.setLastSeenForTest(idle2->id, old);
  auto fresh = srv_->newSession("2025-03-26", false);
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(*fresh);
  EXPECT_TRUE(idle1->done);
  EXPECT_TRUE(idle2->done);
  EXPECT_FALSE(busy->done);
  EXPECT_EQ(srv_->sessions.size(), 2);
  auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(" mcp: reaped 2 idle session(s), 1 live\n"), std::string::npos) << got[0];
}

TEST_F(SessionTable, IdleExactlyTheLifetimeStays) {
  use({.SessionTTL = std::chrono::seconds(10)});
  auto s = idle(false);
  const steady_clock::time_point seen = srv_->sessions.lastSeenForTest(s->id);
  EXPECT_EQ(srv_->reapSessions(seen + std::chrono::seconds(10)), 0);
  EXPECT_FALSE(s->done);
  EXPECT_TRUE(lines().empty());  // nothing reaped, nothing logged
  EXPECT_EQ(srv_->reapSessions(seen + std::chrono::seconds(10) + std::chrono::nanoseconds(1)), 1);
  EXPECT_TRUE(s->done);
  EXPECT_EQ(srv_->sessions.size(), 0);
}

TEST_F(SessionTable, LookupsAreByKind) {
  auto stream = idle(false);
  auto legacy = idle(true);
  EXPECT_EQ(srv_->sessions.lookup(stream->id, false), stream);
  EXPECT_EQ(srv_->sessions.lookup(stream->id, true), nullptr);
  EXPECT_EQ(srv_->sessions.lookup(legacy->id, true), legacy);
  EXPECT_EQ(srv_->sessions.lookup(legacy->id, false), nullptr);
  EXPECT_EQ(srv_->sessions.lookup("sess-nope", false), nullptr);

  // a delete cannot end a legacy session
  auto d = srv_->sessions.dropStream(legacy->id);
  EXPECT_TRUE(d.found);
  EXPECT_TRUE(d.legacy);
  EXPECT_FALSE(legacy->done);
  d = srv_->sessions.dropStream(stream->id);
  EXPECT_TRUE(d.found);
  EXPECT_FALSE(d.legacy);
  EXPECT_TRUE(stream->done);
  EXPECT_FALSE(srv_->sessions.dropStream(stream->id).found);
  EXPECT_TRUE(srv_->sessions.drop(legacy->id));
  EXPECT_FALSE(srv_->sessions.drop(legacy->id));
  EXPECT_EQ(srv_->sessions.size(), 0);
}

TEST_F(SessionTable, LookupRefreshesActivity) {
  use({.SessionTTL = std::chrono::seconds(10)});
  auto s = idle(false);
  srv_->sessions.setLastSeenForTest(s->id, steady_clock::now() - std::chrono::seconds(60));
  ASSERT_EQ(srv_->sessions.lookup(s->id, false), s);
  EXPECT_EQ(srv_->reapSessions(steady_clock::now()), 0);
}

TEST_F(SessionTable, QueueDropsBeyondCapacity) {
  auto s = idle(true);
  for (size_t i = 0; i < eventQueueCapacity; ++i)
    EXPECT_TRUE(s->offer("m" + std::to_string(i)));
  EXPECT_FALSE(s->offer("one too many"));
  EXPECT_EQ(s->events.size(), eventQueueCapacity);
  EXPECT_EQ(s->events.back(), "m31");
}

TEST_F(SessionTable, FailingRandomSourceCreatesNothing) {
  SetRandomSourceForTest(
      [](size_t) -> Result<std::string> { return Fail("getrandom: no entropy"); });
  auto s = srv_->newSession("2025-06-18", false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(),
            "mcp: secure random source unavailable for a session id: getrandom: no entropy");
  // The failure must leave no half-made session behind in the table.
  EXPECT_EQ(srv_->sessions.size(), 0);
}

}  // namespace
}  // namespace quillfen::mcp

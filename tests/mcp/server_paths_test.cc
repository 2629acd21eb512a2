// Endpoint paths and their validation, the server's defaults, and the
// effective session settings.
#include <gtest/gtest.h>

#include "mcp/internal.h"
#include "mcp/registry.h"
#include "mcp/server.h"

namespace quillfen::mcp {
namespace {

// Checks the path helpers through tables, then Server objects built from DefaultOptions, and last
// a serverCore built from bare Options. Table rows run under SCOPED_TRACE, so a failure names its
// row. Path rules are tested directly through routesFor and once more through ListenAndServe,
// which must report the same text and leave BoundAddr empty. No test leaves a listener running:
// each ListenAndServe call is arranged to end early, by a bad path, an earlier Shutdown or an
// address without a port.
TEST(ServerPaths, DerivesStreamAndMessagePaths) {
  struct Case {
    std::string_view path, stream, message;
  };
  // The message path is the path without a trailing /sse, plus /message: /agent/sse gives
  // /agent/message and /events gives /events/message. The stream path is that same stem only if
  // the suffix was there and left something; otherwise it falls back to /mcp.
  const Case cases[] = {
      {"/mcp/sse", "/mcp", "/mcp/message"},
      {"/agent/sse", "/agent", "/agent/message"},
      {"/sse", "/mcp", "/message"},  // nothing left once the suffix is gone
      {"/events", "/mcp", "/events/message"},
      {"/mcp", "/mcp", "/mcp/message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(streamPath(c.path), c.stream);
    EXPECT_EQ(messagePath(c.path), c.message);
  }
}

TEST(ServerPaths, DefaultOptions) {
  const Server s(DefaultOptions("127.0.0.1:0", "", nullptr, nullptr));
  const Options& o = s.Settings();
  EXPECT_EQ(o.Path, "/mcp/sse");
  EXPECT_EQ(o.StreamPath, "/mcp");
  // Null was passed for the registry, so the constructed server must hold an empty one of its own.
  // The assertion stops the test before the next line goes through the pointer.
  ASSERT_NE(o.Tools, nullptr);
  EXPECT_TRUE(o.Tools->List().empty());
  EXPECT_EQ(o.ServerInfo, (std::map<std::string, std::string>{{"name", "quillfen-mcp"},
                                                              {"version", "0.1.0"}}));
  EXPECT_TRUE(s.StreamEnabled());
  EXPECT_EQ(s.BoundAddr(), "");
  EXPECT_EQ(s.SessionCount(), 0);

  // A legacy path of /mcp also derives /mcp as its stream path. One path cannot serve both
  // transports, so the stream one is switched off and the options stay valid.
  Options legacyOnly = DefaultOptions("127.0.0.1:0", "/mcp", nullptr, nullptr);
  EXPECT_FALSE(StreamEnabled(legacyOnly));
  legacyOnly.StreamPath.clear();  // derived again from the path: still the same
  EXPECT_FALSE(StreamEnabled(legacyOnly));
  // The server fills in the cleared stream path itself, so its settings show /mcp again and the
  // two paths still coincide.
  const Server derived(legacyOnly);
  EXPECT_EQ(derived.Settings().StreamPath, "/mcp");
  EXPECT_FALSE(derived.StreamEnabled());
}

TEST(ServerPaths, ValidationRules) {
  struct Case {
    std::string path, stream, want;  // want empty: valid
  };
  // Messages are compared in full, so a row that breaks several rules also fixes which one is
  // reported: "/" gets its own text, not the one about a trailing slash. The tab in the fifth
  // error row is a real tab in the input and appears as a backslash and t in the message.
  const Case cases[] = {
      {"/mcp/sse", "/mcp", ""},
      {"/mcp", "/mcp", ""},  // streamable disabled, not an error
      {"/sse", "/mcp", ""},
      {"/mcp/", "/mcp", R"(mcp: path "/mcp/" must not end in / (it would match every subpath))"},
      {"/", "/mcp", R"(mcp: path must not be "/")"},
      {"mcp/sse", "/mcp", R"(mcp: path "mcp/sse" must begin with /)"},
      {"/a b", "/mcp", R"(mcp: path "/a b" must not contain whitespace)"},
      {"/a\tb", "/mcp", R"(mcp: path "/a\tb" must not contain whitespace)"},
      {"/{x}", "/mcp", R"(mcp: path "/{x}" must not contain wildcard braces)"},
      {"/a//b", "/mcp", R"(mcp: path "/a//b" is not a clean path (e.g. contains // or .))"},
      {"/a/./b", "/mcp", R"(mcp: path "/a/./b" is not a clean path (e.g. contains // or .))"},
      {"/a/../b", "/mcp", R"(mcp: path "/a/../b" is not a clean path (e.g. contains // or .))"},
      // the stream path derived from /a//sse is /a/, reported first
      {"/a//sse", streamPath("/a//sse"),
       R"(mcp: streamPath "/a/" must not end in / (it would match every subpath))"},
      {"/healthz", "/mcp", R"(mcp: path "/healthz" collides with the health endpoint)"},
      {"/mcp/sse", "/mcp/message",
       R"(mcp: streamPath "/mcp/message" collides with the legacy message endpoint)"},
      {"/mcp/sse", "/healthz", R"(mcp: streamPath "/healthz" collides with the health endpoint)"},
      {"/mcp/sse", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.stream);
    auto r = routesFor(Options{.Path = c.path, .StreamPath = c.stream});
    if (c.want.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when there is an
      // error to read.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(ServerPaths, InvalidPathFailsBeforeBinding) {
  // Port 0 lets the system choose a free port, so the address is fine and the path alone has to
  // make this call fail.
  auto s = std::make_unique<Server>(DefaultOptions("127.0.0.1:0", "/mcp/", nullptr, nullptr));
  auto r = s->ListenAndServe();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            R"(mcp: path "/mcp/" must not end in / (it would match every subpath))");
  EXPECT_EQ(s->BoundAddr(), "");
}

TEST(ServerPaths, ShutdownBeforeListeningServesNothing) {
  auto s = std::make_unique<Server>(DefaultOptions("127.0.0.1:0", "", nullptr, nullptr));
  // The server must remember a shutdown that came first. Otherwise the next call would start
  // serving and the test would hang instead of returning success.
  ASSERT_TRUE(s->Shutdown().has_value());
  auto r = s->ListenAndServe();
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(s->BoundAddr(), "");
}

TEST(ServerPaths, ListenErrorIsReturned) {
  Options o = DefaultOptions("127.0.0.1", "", nullptr, nullptr);  // no port
  // With both TLS files the loopback policy lets the address through, so the
  // listener itself reports it (the files are never read).
  o.TLSCertFile = "cert.pem";
  o.TLSKeyFile = "key.pem";
  auto s = std::make_unique<Server>(std::move(o));
  auto r = s->ListenAndServe();
  ASSERT_FALSE(r.has_value());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // rest is the listener's own wording.
  EXPECT_EQ(r.error().Message().rfind("mcp: listen tcp 127.0.0.1: ", 0), 0u)
      << r.error().Message();
}

TEST(SessionSettings, EffectiveValues) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    Duration keepAlive, ttl;
    int maxSessions;
    Duration wantKeepAlive, wantTTL, wantReap;
    int wantCap;
  };
  // Expected values follow from the lifetime. Keep-alive is at most a third of it and the reap
  // interval a quarter, both at least 1s: 30min gives 10min and 450000ms, while 2s gives 0.67s and
  // 0.5s, each raised to 1s.
  const Case cases[] = {
      {"defaults", Duration{0}, Duration{0}, 0, seconds(15), minutes(30),
       std::chrono::milliseconds(450000), 256},
      {"ttl 2s: third is 0.67s, raised to 1s", Duration{0}, seconds(2), 5, seconds(1),
       seconds(2), seconds(1), 5},
      {"keep-alive 5s", seconds(5), Duration{0}, -1, seconds(5), minutes(30),
       std::chrono::milliseconds(450000), 0},
      {"keep-alive 20min capped at a third of 30min", minutes(20), Duration{0}, 0, minutes(10),
       minutes(30), std::chrono::milliseconds(450000), 256},
      {"negative values mean defaults", seconds(-3), seconds(-1), 0, seconds(15), minutes(30),
       std::chrono::milliseconds(450000), 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const serverCore s(
        Options{.KeepAlive = c.keepAlive, .SessionTTL = c.ttl, .MaxSessions = c.maxSessions});
    EXPECT_EQ(s.keepAlive(), c.wantKeepAlive);
    EXPECT_EQ(s.sessionTTL(), c.wantTTL);
    EXPECT_EQ(s.reapInterval(), c.wantReap);
    // A limit of 0 becomes 256, and a negative one becomes 0, which stands for no cap.
    EXPECT_EQ(s.maxSessions(), c.wantCap);
  }
}

}  // namespace
}  // namespace quillfen::mcp

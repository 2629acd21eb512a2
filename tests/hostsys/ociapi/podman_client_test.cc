// The Podman driver against a scripted engine on a Unix socket: path
// fallbacks, error texts, timeouts and connection reuse, which a real engine
// will not show on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "hostsys/ociapi/internal.h"
#include "testing/fake_engine.h"

namespace quillfen::hostsys::ociapi {
namespace {

using namespace std::chrono_literals;
using testenv::FakeAnswer;
using testenv::FakeEngine;

namespace net = boost::asio;

// awaited runs an asynchronous operation to its end on an io_context of its
// own; `stopAfter`, when set, cancels it (terminal) after that long.
template <class T>
T awaited(net::awaitable<T> op, std::optional<std::chrono::milliseconds> stopAfter = {}) {
  // Each call makes its own loop and runs it on the calling thread, so a test reads as plain
  // sequential code and several threads can call this at once. One manager thus serves a new loop
  // at each call.
  net::io_context ioc;
  net::cancellation_signal stop;
  net::steady_timer timer(ioc);
  if (stopAfter) {
    timer.expires_after(*stopAfter);
    // Cancelling the timer also runs this handler, but with an error code set. Only a real expiry
    // may emit the signal.
    timer.async_wait([&stop](boost::system::error_code ec) {
      if (!ec) stop.emit(net::cancellation_type::terminal);
    });
  }
  std::optional<T> out;
  // The slot ties the signal to the spawned coroutine. A coroutine started by co_spawn reacts to
  // terminal cancellation by default, which is why that type is emitted above.
  net::co_spawn(ioc, std::move(op),
                net::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e, T v) {
                  // An operation that ends early must take the timer with it, or run() would wait
                  // until the timer expired.
                  timer.cancel();
                  // The exception leaves through ioc.run() and reaches the test, so the optional
                  // is not read while empty.
                  if (e) std::rethrow_exception(e);
                  out = std::move(v);
                }));
  ioc.run();
  return std::move(*out);
}

// outcome prints what a read answered, the way a test compares two of them.
std::string outcome(const Result<domain::Image>& r) {
  // Fields are joined by single blanks, so an empty one shows as two in a row: an image without OS
  // prints "sha256:aa reg.example/a:1  reg.example/a:1".
  if (!r) return "error: " + r.error().Message();
  std::string out = r->Meta.ID + " " + r->Reference + " " + r->OS;
  for (const std::string& n : r->Names) out += " " + n;
  return out;
}
std::string outcome(const Result<std::vector<domain::Image>>& r) {
  if (!r) return "error: " + r.error().Message();
  std::string out;
  // Each image converts to a Result, so this calls the overload above. The brackets keep
  // neighbouring images apart.
  for (const domain::Image& img : *r) out += "[" + outcome(img) + "]";
  return out;
}

// The two entries cover the ways an image gets its ID: the first has an Id and a digest, the
// second has both empty and must go by its first name. Its second name serves to test lookups by a
// later name.
const std::string listing =
    R"([{"Id":"sha256:aa","Names":["reg.example/a:1"],"Digest":"sha256:da","Size":10},)"
    R"({"Id":"","Names":["reg.example/b:2","b:latest"],"Digest":"","Size":20}])";

class PodmanClientTest : public ::testing::Test {
 protected:
  // Tests also call this in mid-test. Assigning the new engine destroys the old one with its
  // routes, recorded requests and connections, so the next case counts from zero. The socket path
  // may change, so managers have to be built after it.
  void SetUp() override {
    auto started = FakeEngine::Start();
    ASSERT_TRUE(started) << started.error().Message();
    engine_ = std::move(*started);
  }

  // manager builds a driver for the engine with the given timeout and pull bound.
  std::unique_ptr<podmanManager> manager(Duration timeout = 5s, Duration pull = pullOverall) {
    // The two bounds differ in kind: the timeout covers a whole awaited call, but for a pull only
    // a silence, whose total time is limited by the second one. A new manager begins without
    // connections.
    return std::make_unique<podmanManager>(engine_->SocketPath(), timeout, pull);
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : engine_->Requests()) out.push_back(r.Method + " " + r.Target);
    return out;
  }

  std::unique_ptr<FakeEngine> engine_;
};

TEST_F(PodmanClientTest, ListImagesFallsBackThroughThePaths) {
  struct Case {
    std::string served;  // the one listing path that answers
    size_t attempts;
  };
  // Listing paths are tried in the order /v5.0.0, /v4.0.0, unversioned libpod, then compatible.
  // The second answers after 2 requests, the last after 4.
  const Case cases[] = {{"/v4.0.0/libpod/images/json", 2}, {"/images/json", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.served);
    SetUp();
    engine_->Route("GET", c.served, {.Body = listing});
    auto images = awaited(manager()->ListImages());
    ASSERT_TRUE(images) << images.error().Message();
    ASSERT_EQ(images->size(), 2u);
    EXPECT_EQ((*images)[0].Meta.ID, "sha256:aa");
    EXPECT_EQ((*images)[1].Meta.ID, "reg.example/b:2");  // no id, no digest: the first name
    EXPECT_EQ((*images)[1].Names, (std::vector<std::string>{"reg.example/b:2", "b:latest"}));
    EXPECT_EQ(targets().size(), c.attempts);
    EXPECT_EQ(targets().back(), "GET " + c.served);
  }
  // Only the compatible listing, without names: each ID is the engine's Id.
  engine_->Route("GET", "/images/json", {.Body = R"([{"Id":"sha256:cc","RepoTags":["c:1"]}])"});
  auto compat = awaited(manager()->ListImages());
  ASSERT_TRUE(compat);
  EXPECT_EQ(compat->at(0).Meta.ID, "sha256:cc");
  // RepoTags is read from an inspect answer but not from a listing entry, so the reference stays
  // empty here.
  EXPECT_EQ(compat->at(0).Reference, "");
}

TEST_F(PodmanClientTest, RequestsCarryHostD) {
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = "[]"});
  auto images = awaited(manager()->ListImages());
  ASSERT_TRUE(images);
  EXPECT_TRUE(images->empty());
  const auto reqs = engine_->Requests();
  // An empty listing is a full answer, so no further path is asked.
  ASSERT_EQ(reqs.size(), 1u);
  // HTTP/1.1 wants a Host header even over a Unix socket, where no host exists, so the client
  // sends a fixed one.
  EXPECT_EQ(reqs[0].Host, "d");
  EXPECT_EQ(reqs[0].ContentType, "");
}

TEST_F(PodmanClientTest, ErrorBodiesAreCut) {
  const std::string e = "\xC3\xA9";
  struct Case {
    std::string body;
    std::string quoted;
  };
  // The limit for a listing's error body is 120 bytes: a body of 120 is quoted whole, one of 121
  // loses its last byte to the ellipsis.
  const Case cases[] = {
      {std::string(120, 'g'), std::string(120, 'g')},
      {std::string(121, 'g'), std::string(120, 'g') + "\u2026"},
  };
  for (const Case& c : cases) {
    engine_->Default({.Status = 500, .Body = c.body});
    auto images = awaited(manager()->ListImages());
    ASSERT_FALSE(images);
    EXPECT_EQ(images.error().Message(), "podman GET /images/json: status 500: " + c.quoted);
  }
  // A removal refused with 200 bytes whose 200th starts a two-byte character.
  engine_->Default({.Status = 409, .Body = std::string(199, 'd') + e + "tail"});
  // A removal's error body may have 200 bytes. The two-byte character takes bytes 200 and 201, so
  // a cut at 200 would split it; the cut falls back to 199.
  auto removed = awaited(manager()->RemoveImage("a/b", {}));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(),
            "podman DELETE /images/a%2Fb: status 409: " + std::string(199, 'd') + "\u2026");
}

TEST_F(PodmanClientTest, RemoveImagePaths) {
  // The versioned path has no route, is answered 404, and the removal moves on to this one.
  engine_->Route("DELETE", "/libpod/images/library%2Falpine%3Alatest", {.Status = 200, .Body = "[]"});
  ASSERT_TRUE(awaited(manager()->RemoveImage("library/alpine:latest", {})));
  // Refused before sending, so these two calls leave no trace in the list of targets below.
  ASSERT_FALSE(awaited(manager()->RemoveImage("", {})).has_value());
  EXPECT_EQ(awaited(manager()->RemoveImage("", {})).error().Message(),
            "ociapi: image ref required");
  (void)awaited(manager()->RemoveImage("library/alpine:latest", {.Force = true}));
  // A route matches the target with its query, so the forced removal misses the route above and
  // runs through all three paths. Slash and colon are escaped to keep the reference one path
  // segment.
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "DELETE /v5.0.0/libpod/images/library%2Falpine%3Alatest",
                           "DELETE /libpod/images/library%2Falpine%3Alatest",
                           "DELETE /v5.0.0/libpod/images/library%2Falpine%3Alatest?force=true",
                           "DELETE /libpod/images/library%2Falpine%3Alatest?force=true",
                           "DELETE /images/library%2Falpine%3Alatest?force=true",
                       }));
}

// "remove" is a route of the engine's own (its batch removal, which given no
// names removes every image), so that one name goes as the batch route's
// query value; its 200 answer tells in a report whether anything went.
TEST_F(PodmanClientTest, TheBatchRemovalWordIsSentAsAName) {
  // As a path segment the word would hit the batch route without names; as the value of images it
  // stands for one image.
  const std::string batch = "/v5.0.0/libpod/images/remove?images=remove";
  engine_->Route("DELETE", batch,
                 {.Body = R"({"Untagged":["localhost/remove:latest"],"ExitCode":0,"Errors":null})"});
  ASSERT_TRUE(awaited(manager()->RemoveImage("remove", {})));
  EXPECT_EQ(targets(), std::vector<std::string>{"DELETE " + batch});

  // A report of failure is a refusal: the next path is tried, and the last
  // answer is the error.
  SetUp();
  engine_->Default({.Status = 404, .Body = "no such image"});
  // A 200 answer with a non-zero exit code counts as refused. Unforced, the next two paths then
  // answer 404, and that last answer is what the caller sees, not "image is in use".
  engine_->Route("DELETE", batch,
                 {.Body = R"({"ExitCode":2,"Errors":["image used by c0ffee: image is in use"]})"});
  engine_->Route("DELETE", "/images/remove?force=true",
                 {.Body = R"({"ExitCode":1,"Errors":["remove: image not known"]})"});
  engine_->Route("DELETE", batch + "&force=true",
                 {.Body = R"({"ExitCode":1,"Errors":["remove: image not known"]})"});
  auto inUse = awaited(manager()->RemoveImage("remove", {}));
  ASSERT_FALSE(inUse);
  EXPECT_EQ(inUse.error().Message(), "podman DELETE /images/remove: status 404: no such image");
  auto unknown = awaited(manager()->RemoveImage("remove", {.Force = true}));
  ASSERT_FALSE(unknown);
  // Here the last path itself answers 200 with a failing report, so the error carries the exit
  // code and the report's text instead of a status.
  EXPECT_EQ(unknown.error().Message(),
            "podman DELETE /images/remove?force=true: exit code 1: remove: image not known");
  // Both libpod paths use the batch form, and force joins its query with "&". The compatible path
  // keeps the word as a plain segment, so there force starts the query with "?".
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "DELETE " + batch,
                           "DELETE /libpod/images/remove?images=remove",
                           "DELETE /images/remove",
                           "DELETE " + batch + "&force=true",
                           "DELETE /libpod/images/remove?images=remove&force=true",
                           "DELETE /images/remove?force=true",
                       }));
}

TEST_F(PodmanClientTest, Ping) {
  engine_->Route("GET", "/_ping", {.Status = 200, .Body = "OK"});
  EXPECT_TRUE(awaited(manager()->Ping()));
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /libpod/_ping", "GET /_ping"}));

  // Replaces the 200 route above. With 204 from both paths the ping is refused, so an answer of
  // the 2xx range is not enough.
  engine_->Route("GET", "/_ping", {.Status = 204});
  engine_->Default({.Status = 204});
  auto refused = awaited(manager()->Ping());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "podman: ping failed at " + engine_->SocketPath());
}

TEST_F(PodmanClientTest, InspectFallsBackToTheListing) {
  // The inspect paths have no routes and answer 404, so each case below is decided by a search in
  // this listing, which compares whole strings.
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
  struct Case {
    std::string ref;
    std::string wantID;  // empty: not found
  };
  const Case cases[] = {
      {"sha256:aa", "sha256:aa"},             // by id
      {"reg.example/a:1", "sha256:aa"},       // by reference
      {"sha256:da", "sha256:aa"},             // by digest
      {"b:latest", "reg.example/b:2"},        // by a later name
      {"reg.example/a", ""},                  // no prefix matching
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    auto img = awaited(manager()->InspectImage(c.ref));
    if (c.wantID.empty()) {
      ASSERT_FALSE(img);
      EXPECT_EQ(img.error().Message(), "ociapi: image \"" + c.ref + "\" not found");
    } else {
      ASSERT_TRUE(img) << img.error().Message();
      EXPECT_EQ(img->Meta.ID, c.wantID);
    }
  }
  // The listing does not hold "x/y:1", so the fields checked here can only come from this inspect
  // answer, with the reference taken from RepoTags.
  engine_->Route("GET", "/libpod/images/x%2Fy%3A1/json",
                 {.Body = R"({"Id":"sha256:ff","RepoTags":["x/y:1"],"Os":"freebsd",)"
                          R"("Architecture":"amd64","Size":5})"});
  auto direct = awaited(manager()->InspectImage("x/y:1"));
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->Meta.ID, "sha256:ff");
  EXPECT_EQ(direct->Reference, "x/y:1");
  EXPECT_EQ(direct->OS, "freebsd");
}

// What each read answers and which paths it asked, for the engine's ways of
// answering well and badly.
TEST_F(PodmanClientTest, ReadsAnswerWhatTheEngineSaid) {
  const std::string imageA = "[sha256:aa reg.example/a:1  reg.example/a:1]";
  const std::string imageB = "[reg.example/b:2 reg.example/b:2  reg.example/b:2 b:latest]";
  const std::vector<std::string> allListings = {
      "GET /v5.0.0/libpod/images/json", "GET /v4.0.0/libpod/images/json",
      "GET /libpod/images/json", "GET /images/json"};
  // Gives the three inspect paths followed by the first listing path. That suits cases where this
  // listing answers at once; a case whose inspect succeeds earlier picks the leading entries by
  // index.
  const auto inspects = [](const std::string& esc) {
    return std::vector<std::string>{"GET /v5.0.0/libpod/images/" + esc + "/json",
                                    "GET /libpod/images/" + esc + "/json",
                                    "GET /images/" + esc + "/json",
                                    "GET /v5.0.0/libpod/images/json"};
  };
  struct Case {
    std::string name;
    std::function<void(FakeEngine&)> script;
    std::string inspect;  // empty: the listing is read
    std::string want;
    std::vector<std::string> asked;
    Duration timeout = 5s;
  };
  // What stops the fallback is part of each case. A refusal or an unreadable header moves on to
  // the next path, and the last path's error is reported. A timeout ends the call after one
  // request. A reference with a control character is refused with no request at all.
  const Case cases[] = {
      {"listing after a fallback",
       [](FakeEngine& e) { e.Route("GET", "/v4.0.0/libpod/images/json", {.Body = listing}); }, "",
       imageA + imageB, {allListings[0], allListings[1]}},
      {"listing refused everywhere",
       [](FakeEngine& e) { e.Default({.Status = 500, .Body = std::string(300, 'x')}); }, "",
       "error: podman GET /images/json: status 500: " + std::string(120, 'x') + "\u2026",
       allListings},
      {"listing too slow", [](FakeEngine& e) { e.Default({.Body = "[]", .Stall = 1500ms}); }, "",
       "error: podman GET /v5.0.0/libpod/images/json: timed out: 300ms is the bound of the whole "
       "engine call",
       {allListings[0]}, 300ms},
      {"listing in slow pieces",
       [](FakeEngine& e) {
         // The cuts fall inside the first entry and beyond it, 30 ms apart, far within the 5 s of
         // the call. The result must equal that of a listing sent whole.
         e.Route("GET", "/v5.0.0/libpod/images/json",
                 {.Pieces = {listing.substr(0, 7), listing.substr(7, 60), listing.substr(67)},
                  .PieceDelay = 30ms});
       },
       "", imageA + imageB, {allListings[0]}},
      {"listing whose header never ends",
       [](FakeEngine& e) {
         // 64 KiB without a line end, eight times the limit for one line. The reader has to give
         // up by length, since waiting for the line end would run into the timeout.
         e.Default({.Raw = {"HTTP/1.1 200 OK\r\nX-Pad: " + std::string(64 << 10, 'x')}});
       },
       "",
       "error: podman GET /images/json: answer holds a header, chunk or trailer line longer than "
       "8 KiB",
       allListings},
      {"inspect",
       [](FakeEngine& e) {
         e.Route("GET", "/libpod/images/x%2Fy%3A1/json",
                 {.Body = R"({"Id":"sha256:ff","RepoTags":["x/y:1"],"Os":"freebsd"})"});
       },
       "x/y:1", "sha256:ff x/y:1 freebsd x/y:1",
       {inspects("x%2Fy%3A1")[0], inspects("x%2Fy%3A1")[1]}},
      {"inspect found in the listing",
       [](FakeEngine& e) { e.Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing}); },
       "b:latest", imageB.substr(1, imageB.size() - 2), inspects("b%3Alatest")},
      {"inspect of an unknown image",
       [](FakeEngine& e) { e.Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing}); },
       "reg.example/a", "error: ociapi: image \"reg.example/a\" not found",
       inspects("reg.example%2Fa")},
      {"inspect of a hostile id", [](FakeEngine&) {}, "a\nb",
       "error: ociapi: image ref \"a\\nb\" holds a control character", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The routes must be in place before the read starts, and a new manager brings no connection
    // over from the case before.
    c.script(*engine_);
    auto m = manager(c.timeout);
    const std::string answer = c.inspect.empty() ? outcome(awaited(m->ListImages()))
                                                 : outcome(awaited(m->InspectImage(c.inspect)));
    EXPECT_EQ(answer, c.want);
    EXPECT_EQ(targets(), c.asked);
  }
}

// A listing of thousands is decoded away from the loop that awaits it,
// batch by batch, into what the loop would have decoded; a short one costs
// no hand-off.
TEST_F(PodmanClientTest, ALargeListingIsDecodedThroughTheOffloader) {
  // 8000 entries make a body large enough to be split into batches, yet stay below the 10000
  // images the driver accepts.
  std::string big = "[";
  for (int i = 0; i < 8000; ++i)
    big += std::string(i ? "," : "") + R"({"Id":"sha256:)" + std::to_string(i) +
           R"(","Names":["reg.example/img:)" + std::to_string(i) + R"("],"Size":1})";
  big += "]";
  net::thread_pool pool(1);
  int handOffs = 0;
  bool offLoop = true;
  // Stands in for the caller's way of running work elsewhere: it counts the hand-offs and notes
  // the loop's thread before leaving it, so that the pool's side can compare.
  const Offloader offload = [&](std::function<void()> work) -> net::awaitable<void> {
    ++handOffs;
    const auto loop = std::this_thread::get_id();
    // The awaiting coroutine is suspended until the work is done, so the references captured by
    // the inner one stay valid, and use_awaitable resumes it on its own loop afterwards.
    co_await net::co_spawn(
        pool,
        [&]() -> net::awaitable<void> {
          // Accumulates over all batches: a single one run on the loop's thread leaves this false
          // for good.
          offLoop = offLoop && std::this_thread::get_id() != loop;
          work();
          co_return;
        },
        net::use_awaitable);
  };
  for (const std::string& body : {big, listing}) {
    SetUp();
    engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = body});
    auto m = manager();
    handOffs = 0;
    // This call gets no offloader, so it yields the reference result without touching the counter.
    const auto inPlace = outcome(awaited(m->ListImages()));
    EXPECT_EQ(outcome(awaited(m->ListImages(offload))), inPlace);
    if (body == big) {
      // More than one hand-off shows that the body was not decoded in a single long step.
      EXPECT_GT(handOffs, 1) << "batches of a large body";
      EXPECT_TRUE(offLoop);
    } else {
      EXPECT_EQ(handOffs, 0);
    }
  }
}

// A pull's stream, read blocking, and the awaited reads take their
// connections from one pool.
TEST_F(PodmanClientTest, PullsAndReadsShareTheIdleConnections) {
  // The pull blocks its caller, while the reads run on a loop made for each call. A connection
  // therefore has to pass between both ways of reading.
  engine_->Route("POST", "/v5.0.0/libpod/images/pull?reference=r%3A1",
                 {.Body = "{\"stream\":\"done\\n\"}\n"});
  engine_->Route("GET", "/v5.0.0/libpod/images/r%3A1/json", {.Body = R"({"Id":"sha256:11"})"});
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
  auto m = manager();
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(m->PullImage({.Reference = "r:1"}));
    ASSERT_TRUE(awaited(m->ListImages()));
  }
  // Two rounds of one pull, the inspect that follows it and one listing make 2 x 3 = 6 requests,
  // and all of them fit on one connection.
  EXPECT_EQ(targets().size(), 6u);  // each pull inspects what it pulled
  EXPECT_EQ(m->HTTP().Dials(), 1);
  EXPECT_EQ(engine_->Connections(), 1);
}

TEST_F(PodmanClientTest, ACancelledReadEndsAtOnceAndDropsItsConnection) {
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
  engine_->Route("GET", "/v5.0.0/libpod/images/held/json", {.Stall = 25s});
  // The engine holds its answer for 25 s and the manager would wait 30 s, so an end within 5 s can
  // only come from the cancel after 100 ms.
  auto m = manager(30s);
  ASSERT_TRUE(awaited(m->ListImages()));  // one idle connection, taken next
  const auto start = std::chrono::steady_clock::now();
  auto img = awaited(m->InspectImage("held"), 100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Message(), "podman GET /v5.0.0/libpod/images/held/json: cancelled");
  // Only the one path was tried, and its connection went with it.
  EXPECT_EQ(targets().back(), "GET /v5.0.0/libpod/images/held/json");
  ASSERT_TRUE(awaited(m->ListImages()));
  // The first dial served the listing and the cancelled read, the second this last listing. Had
  // the cancelled connection gone back to the pool, a late answer on it could be taken for the
  // next one's.
  EXPECT_EQ(m->HTTP().Dials(), 2);
}

TEST_F(PodmanClientTest, UnreachableEngineAnswersTheTransportError) {
  // Something exists at the path, but nobody listens: Open passes, requests fail.
  const std::string path = std::filesystem::path(engine_->SocketPath()).parent_path() / "file";
  // Connecting to a regular file as if it were a Unix socket is refused, which gives a transport
  // error without any engine taking part.
  std::ofstream(path) << "not a socket";
  auto m = Open("podman", path, 1s);
  ASSERT_TRUE(m) << m.error().Message();
  auto img = awaited((*m)->InspectImage("a/b"));
  ASSERT_FALSE(img);
  // The error is that of the last inspect path, although an inspect may also look in the listing.
  EXPECT_EQ(img.error().Message(),
            "podman GET /images/a%2Fb/json: dial unix " + path + ": connection refused");
  auto list = awaited((*m)->ListImages());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(),
            "podman GET /images/json: dial unix " + path + ": connection refused");
  std::filesystem::remove(path);  // the engine's folder goes with it
}

TEST_F(PodmanClientTest, PullQueryAndInspect) {
  engine_->Default({.Status = 200, .Body = "{\"stream\":\"done\\n\"}\n"});
  engine_->Route("GET", "/v5.0.0/libpod/images/library%2Falpine%3Alatest/json",
                 {.Body = R"({"Id":"sha256:11","Names":["library/alpine:latest"]})"});
  // The platform is split at its first slash only: "linux" becomes OS, and the rest, "arm64/v8",
  // goes whole into Architecture with its slash escaped.
  auto pulled = manager()->PullImage({.Reference = "library/alpine:latest", .Platform = "linux/arm64/v8"});
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(pulled->Meta.ID, "sha256:11");
  EXPECT_EQ(targets().front(),
            "POST /v5.0.0/libpod/images/pull?reference=library%2Falpine%3Alatest&OS=linux"
            "&Architecture=arm64%2Fv8");
  EXPECT_EQ(engine_->Requests().front().Body, "");

  struct Case {
    std::string platform, query;
  };
  // A platform without a slash, such as "linux", adds nothing to the query, not even OS.
  const Case cases[] = {{"linux/arm64", "&OS=linux&Architecture=arm64"}, {"linux", ""}};
  for (const Case& c : cases) {
    SetUp();
    // The line "{}" holds neither an error nor a text, so the pull counts as finished and goes on
    // to look up the image.
    engine_->Route("POST", "/v5.0.0/libpod/images/pull?reference=r%40sha256%3A1" + c.query,
                   {.Body = "{}\n"});
    engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
    auto p = manager()->PullImage({.Reference = "r@sha256:1", .Platform = c.platform});
    ASSERT_FALSE(p);  // neither inspectable nor listed
    // A finished pull still fails when the image can then be neither inspected nor found in the
    // listing, as there is no image to answer.
    EXPECT_EQ(p.error().Message(), "ociapi: image \"r@sha256:1\" not found");
    EXPECT_EQ(targets().front(),
              "POST /v5.0.0/libpod/images/pull?reference=r%40sha256%3A1" + c.query);
  }
  EXPECT_EQ(manager()->PullImage({}).error().Message(), "ociapi: pull reference required");
}

TEST_F(PodmanClientTest, PullOutcomes) {
  // A pull has these two paths only; unlike a listing or a removal it does not fall back to a
  // compatible one.
  const std::string pull1 = "/v5.0.0/libpod/images/pull?reference=r%3A1";
  const std::string pull2 = "/libpod/images/pull?reference=r%3A1";
  // An image of the same reference is already stored: only a pull that
  // really finished may answer it.
  const FakeAnswer stored{.Body = R"({"Id":"sha256:old","Names":["r:1"]})"};
  struct Case {
    std::string name;
    FakeAnswer first, second;
    Duration timeout;
    std::string wantError;  // empty: the stored image
    size_t pulls;           // pull requests sent
  };
  const std::string longError(300, 'E');
  // Once a path has answered 200 the other is not tried, even if an error line follows, so those
  // cases send one pull. A bad status moves on to the second. Eight pieces 150 ms apart last over
  // a second yet pass a 600 ms timeout, since each piece starts the wait anew; a gap of 1500 ms
  // exceeds 500 ms and fails.
  const Case cases[] = {
      {"error line in a 200 answer",
       {.Pieces = {"{\"stream\":\"Trying to pull r:1...\\n\"}\n",
                   "{\"error\":\"reading manifest 1 in r: manifest unknown\"}\n"}},
       {},
       5s,
       "podman pull: reading manifest 1 in r: manifest unknown",
       1},
      {"long error line cut", {.Body = "{\"error\":\"" + longError + "\"}"}, {}, 5s,
       "podman pull: " + std::string(200, 'E') + "\u2026", 1},
      {"refused on both paths", {.Status = 500, .Body = "no"}, {.Status = 404, .Body = "gone"},
       5s, "podman pull: status 404: gone", 2},
      {"refused then taken", {.Status = 404, .Body = "x"}, {.Body = "{\"stream\":\"ok\"}\n"}, 5s,
       "", 2},
      {"slow but steady progress outlives the timeout",
       {.Pieces = std::vector<std::string>(8, "{\"stream\":\"...\\n\"}\n"), .PieceDelay = 150ms},
       {}, 600ms, "", 1},
      {"silence after the answer began",
       {.Pieces = {"{\"stream\":\"a\\n\"}\n", "{\"stream\":\"b\\n\"}\n"}, .PieceDelay = 1500ms},
       {}, 500ms, "podman pull: podman POST " + pull1 + ": nothing received for 500ms", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Were a failed pull taken for a finished one, this route would turn it into a success with
    // "sha256:old".
    engine_->Route("GET", "/v5.0.0/libpod/images/r%3A1/json", stored);
    engine_->Route("POST", pull1, c.first);
    engine_->Route("POST", pull2, c.second);
    auto pulled = manager(c.timeout)->PullImage({.Reference = "r:1"});
    if (c.wantError.empty()) {
      ASSERT_TRUE(pulled) << pulled.error().Message();
      EXPECT_EQ(pulled->Meta.ID, "sha256:old");
    } else {
      ASSERT_FALSE(pulled);
      EXPECT_EQ(pulled.error().Message(), c.wantError);
    }
    size_t pulls = 0;
    // Counts the POST requests alone, since a pull that succeeds is followed by an inspect of its
    // own.
    for (const auto& t : targets()) pulls += t.starts_with("POST ");
    EXPECT_EQ(pulls, c.pulls);
  }
}

TEST_F(PodmanClientTest, PullHasAnOverallBound) {
  // Twenty pieces 100 ms apart take about 2 s. No gap comes near the 1 s allowed for silence, so
  // only the overall bound of 500 ms can end this pull.
  engine_->Route("POST", "/v5.0.0/libpod/images/pull?reference=r%3A1",
                 {.Pieces = std::vector<std::string>(20, "{}\n"), .PieceDelay = 100ms});
  auto pulled = manager(1s, 500ms)->PullImage({.Reference = "r:1"});
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().Message(),
            "podman pull: podman POST /v5.0.0/libpod/images/pull?reference=r%3A1: not finished "
            "after 500ms");
}

TEST_F(PodmanClientTest, PullShowsTheTextOfEachProgressLine) {
  engine_->Route("GET", "/v5.0.0/libpod/images/r%3A1/json", {.Body = R"({"Id":"sha256:new"})"});
  // Lines split across pieces, a compatible-API "status", a record without
  // text, a blank text and a last line without a line feed.
  engine_->Route("POST", "/v5.0.0/libpod/images/pull?reference=r%3A1",
                 {.Pieces = {"{\"stream\":\"Trying to pull r:1...\\n\"}\n{\"sta",
                             "tus\":\"Downloading\"}\n{\"id\":\"sha256:new\"}\n{\"stream\":\" \\n\"}\n",
                             "not json\n{\"stream\":\"Writing manifest\\n\"}"}});
  std::vector<std::string> seen;
  // The callback gets a view, so the text is copied into seen and does not rely on the view
  // outliving the call.
  auto pulled = manager()->PullImage(
      {.Reference = "r:1"}, {.OnProgress = [&](std::string_view t) { seen.emplace_back(t); }});
  ASSERT_TRUE(pulled) << pulled.error().Message();
  // Three of six lines show. The split "status" line is joined first and the closing line feeds
  // are trimmed; the record without text, the blank text and the line that is no JSON are passed
  // over without failing the pull.
  EXPECT_EQ(seen, (std::vector<std::string>{"Trying to pull r:1...", "Downloading",
                                            "Writing manifest"}));
}

TEST_F(PodmanClientTest, ACancelledPullStopsAtOnceAndDropsItsConnection) {
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
  // The answer's header comes at once, its first line only after a long
  // silence that the cancel must cut short.
  engine_->Route("POST", "/v5.0.0/libpod/images/pull?reference=r%3A1",
                 {.Pieces = {"{\"stream\":\"a\"}\n"}, .PieceDelay = 20s});
  struct Case {
    std::string name;
    bool beforeStart;  // cancelled before the request went out
    int dials;         // by the pull and the listing after it
  };
  // Cancelled while waiting, the pull has dialled once and the listing must dial again, which
  // makes 2. Cancelled before sending, the pull does not dial and the listing's connection is the
  // only one.
  const Case cases[] = {{"while waiting", false, 2}, {"before sending", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The pull is cancelled by its descriptor becoming readable. A byte written early stays in the
    // pipe, so a cancel from before the call is not lost.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread canceller([&] {
      if (!c.beforeStart) std::this_thread::sleep_for(300ms);
      (void)!::write(fds[1], "x", 1);
    });
    // Joining here ensures the byte is in the pipe before PullImage is called.
    if (c.beforeStart) canceller.join();
    // With 30 s allowed and 20 s of silence from the engine, only the cancel can end the pull
    // within the 10 s checked below.
    auto m = manager(30s);
    const auto started = std::chrono::steady_clock::now();
    auto pulled = m->PullImage({.Reference = "r:1"}, {.CancelFd = fds[0]});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(pulled.error().Is(ErrPullCancelled));
    EXPECT_EQ(pulled.error().Message(), "podman pull: cancelled");
    EXPECT_LT(took, 10s);  // far below the engine's silence
    // Nothing goes back to the pool: the next exchange dials afresh.
    ASSERT_TRUE(awaited(m->ListImages()));
    EXPECT_EQ(m->HTTP().Dials(), c.dials);
    // The thread writes to fds[1], so it has to be finished before that descriptor is closed. In
    // the other case it was joined above and is no longer joinable.
    if (canceller.joinable()) canceller.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

// voided keeps only whether an operation succeeded and its error.
template <class T>
Result<void> voided(const Result<T>& r) {
  // Dropping the value gives operations with different results one common type, which lets them
  // share the signature of engineCall::run.
  if (!r) return Fail(r.error());
  return {};
}

// engineCall is one operation of each kind the driver offers, run to its
// end or, given `stopAfter`, cancelled after that long; `first` is the one
// request an engine that never answers sees of it.
struct engineCall {
  std::string name;
  std::function<Result<void>(podmanManager&, std::optional<std::chrono::milliseconds> stopAfter)>
      run;
  // Written as targets() records it, method and path, so it can be compared directly and also
  // reused to build the expected error text.
  std::string first;
};

std::vector<engineCall> engineCalls() {
  using stop = std::optional<std::chrono::milliseconds>;
  // PullImage has no entry: it blocks instead of being awaited, and is cancelled through a
  // descriptor rather than through awaited.
  return {
      {"list", [](podmanManager& m, stop s) { return voided(awaited(m.ListImages(), s)); },
       "GET /v5.0.0/libpod/images/json"},
      {"inspect, its listing fallback included",
       [](podmanManager& m, stop s) { return voided(awaited(m.InspectImage("a"), s)); },
       "GET /v5.0.0/libpod/images/a/json"},
      {"remove", [](podmanManager& m, stop s) { return awaited(m.RemoveImage("a", {}), s); },
       "DELETE /v5.0.0/libpod/images/a"},
      {"ping", [](podmanManager& m, stop s) { return awaited(m.Ping(), s); }, "GET /libpod/_ping"},
      {"container create",
       [](podmanManager& m, stop s) {
         return voided(awaited(m.CreateContainer({.Image = "r:1"}), s));
       },
       "POST /v5.0.0/libpod/containers/create"},
      {"container start",
       [](podmanManager& m, stop s) { return awaited(m.StartContainer("a"), s); },
       "POST /v5.0.0/libpod/containers/a/start"},
  };
}

// Each operation gets the manager's timeout once for all its paths: an
// engine that never answers costs one timeout and one request, and the
// error says whose bound ran out.
TEST_F(PodmanClientTest, TheTimeoutBoundsAWholeCall) {
  for (const engineCall& c : engineCalls()) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Each answer would come after 1500 ms, five times the 300 ms given to the call, so the first
    // path uses up the whole bound.
    engine_->Default({.Body = "[]", .Stall = 1500ms});
    auto m = manager(300ms);
    const Result<void> got = c.run(*m, std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(EngineTimedOut)) << got.error().Message();
    const std::string bound =
        "podman " + c.first + ": timed out: 300ms is the bound of the whole engine call";
    // Ping puts its own message with the socket path in front of the cause. The others report the
    // bound as it is.
    EXPECT_EQ(got.error().Message(), c.name.starts_with("ping")
                                         ? "podman: ping failed at " + engine_->SocketPath() +
                                               ": " + bound
                                         : bound);
    EXPECT_EQ(targets(), std::vector<std::string>{c.first});
  }

  // Paths that each answer within the timeout still share it: the third
  // listing path, answered 600 ms into the call, is past its 500 ms.
  SetUp();
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Status = 404, .Stall = 200ms});
  engine_->Route("GET", "/v4.0.0/libpod/images/json", {.Status = 404, .Stall = 200ms});
  engine_->Route("GET", "/libpod/images/json", {.Body = listing, .Stall = 200ms});
  // Every path takes 200 ms, well within 500 ms. With a timeout for each path the third would have
  // listed the images; with one for the whole call only 100 ms are left when it is asked.
  auto m = manager(500ms);
  auto images = awaited(m->ListImages());
  ASSERT_FALSE(images);
  EXPECT_TRUE(images.error().Is(EngineTimedOut)) << images.error().Message();
  EXPECT_EQ(targets().size(), 3u);
}

TEST_F(PodmanClientTest, EveryOperationEndsAtItsCancel) {
  engine_->Default({.Stall = 25s});
  auto m = manager(30s);
  for (const engineCall& c : engineCalls()) {
    SCOPED_TRACE(c.name);
    // Engine and manager are shared by all the operations here, so the requests add up and each
    // one is measured against the count before it.
    const size_t before = targets().size();
    const auto start = std::chrono::steady_clock::now();
    const Result<void> got = c.run(*m, 100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(got);
    // A cancel has an error kind of its own, so a caller can tell it from EngineTimedOut.
    EXPECT_TRUE(got.error().Is(StreamCancelled)) << got.error().Message();
    EXPECT_EQ(targets().size(), before + 1);  // no other path was tried
    EXPECT_EQ(targets().back(), c.first);
  }
}

TEST_F(PodmanClientTest, IdleConnectionsAreReused) {
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
  auto m = manager();
  // One after the other, the five listings find the connection idle each time, although every call
  // runs on a loop of its own.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(awaited(m->ListImages()));
  EXPECT_EQ(engine_->Connections(), 1);

  // Many threads at once: each gets a connection of its own, all succeed,
  // and the connections go back to the pool for the next round.
  std::atomic<int> ok{0};
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) ok += awaited(m->ListImages()).has_value();
      });
    for (auto& t : threads) t.join();
  }
  // 2 rounds x 8 threads x 20 listings = 320.
  EXPECT_EQ(ok.load(), 320);
  // Eight threads hold at most eight connections at once, so the bound leaves a little room. A
  // dial per request would go into the hundreds.
  EXPECT_LE(engine_->Connections(), 9);
  // Client and engine count the same connections from both ends, so no dial was made that the
  // engine did not see.
  EXPECT_EQ(m->HTTP().Dials(), engine_->Connections());
}

TEST_F(PodmanClientTest, AConnectionTheEngineClosedWhileIdleIsReplaced) {
  // The client dials a link of its own, so the engine behind it can change.
  char tmpl[] = "/tmp/qflink.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path link = std::filesystem::path(tmpl) / "engine.sock";
  std::filesystem::create_symlink(engine_->SocketPath(), link);
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = "[]"});
  // Built directly because manager() would take the engine's own socket path, and this client has
  // to follow the link to whichever engine is behind it.
  podmanManager m(link.string(), 5s);
  ASSERT_TRUE(awaited(m.ListImages()));
  EXPECT_EQ(m.HTTP().Dials(), 1);

  // The engine restarts: its old connections are gone, including the idle
  // one in the client's pool. The next request is sent again on a new one.
  SetUp();
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
  // The old link has to go first, since create_symlink fails on a name that exists.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(engine_->SocketPath(), link);
  auto images = awaited(m.ListImages());
  ASSERT_TRUE(images) << images.error().Message();
  // The old engine listed nothing, so two images prove that the answer is from the new one.
  EXPECT_EQ(images->size(), 2u);
  EXPECT_EQ(m.HTTP().Dials(), 2);
  // The new engine saw the request once: sending it again after the dead connection did not double
  // it.
  EXPECT_EQ(engine_->Requests().size(), 1u);
  std::filesystem::remove_all(tmpl);
}

TEST_F(PodmanClientTest, HostileIdsAreOneEscapedSegmentOrRefused) {
  struct Case {
    std::string id;
    std::string escaped;  // empty: refused before any request
  };
  // Characters with a meaning in a URL are escaped, so "?" starts no query and "%2F" leaves "../"
  // without effect as a path step. Control characters are refused instead, DEL and tab included.
  // The id with a NUL is built with its length, as a plain literal would end at that byte.
  const Case cases[] = {
      {"r:1?force=true", "r%3A1%3Fforce%3Dtrue"},
      {"r:1#x", "r%3A1%23x"},
      {"50%", "50%25"},
      {"a b", "a%20b"},
      {"../../v5.0.0/libpod/images/prune", "..%2F..%2Fv5.0.0%2Flibpod%2Fimages%2Fprune"},
      {"r:1\r\n\r\nDELETE /libpod/images/r:1 HTTP/1.1", ""},
      {std::string("r\0x", 3), ""},
      {"r\x7F", ""},
      {"r\tx", ""},
  };
  for (const Case& c : cases) {
    // Quoted because some ids hold line breaks or a NUL, which would garble the trace.
    SCOPED_TRACE(Quote(c.id));
    SetUp();
    engine_->Default({.Status = 404, .Body = "{\"cause\":\"image not known\"}"});
    // With an empty listing the inspect's fallback answers too, so its error is "not found" rather
    // than the 404 of a path.
    engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = "[]"});
    auto m = manager();
    auto inspected = awaited(m->InspectImage(c.id));
    auto removed = awaited(m->RemoveImage(c.id, {}));
    auto pulled = m->PullImage({.Reference = c.id});
    ASSERT_FALSE(inspected);
    ASSERT_FALSE(removed);
    ASSERT_FALSE(pulled);
    if (c.escaped.empty()) {
      const std::string quoted = Quote(c.id);
      EXPECT_EQ(inspected.error().Message(), "ociapi: image ref " + quoted + " holds a control character");
      EXPECT_EQ(removed.error().Message(), "ociapi: image ref " + quoted + " holds a control character");
      EXPECT_EQ(pulled.error().Message(),
                "ociapi: pull reference " + quoted + " holds a control character");
      EXPECT_TRUE(targets().empty());
      // Not even a connection was made, so the check comes before the dial.
      EXPECT_EQ(engine_->Connections(), 0);
      continue;
    }
    // Not found: the id reached the engine whole, as one path segment or
    // one query value.
    EXPECT_EQ(inspected.error().Message(), "ociapi: image " + Quote(c.id) + " not found");
    EXPECT_EQ(removed.error().Message(),
              "podman DELETE /images/" + c.escaped + ": status 404: {\"cause\":\"image not known\"}");
    EXPECT_EQ(pulled.error().Message(), "podman pull: status 404: {\"cause\":\"image not known\"}");
    // The order is that of the three calls: three inspect paths and the listing, three removal
    // paths, then the two pull paths.
    EXPECT_EQ(targets(), (std::vector<std::string>{
                             "GET /v5.0.0/libpod/images/" + c.escaped + "/json",
                             "GET /libpod/images/" + c.escaped + "/json",
                             "GET /images/" + c.escaped + "/json",
                             "GET /v5.0.0/libpod/images/json",
                             "DELETE /v5.0.0/libpod/images/" + c.escaped,
                             "DELETE /libpod/images/" + c.escaped,
                             "DELETE /images/" + c.escaped,
                             "POST /v5.0.0/libpod/images/pull?reference=" + c.escaped,
                             "POST /libpod/images/pull?reference=" + c.escaped,
                         }));
  }
  // The platform of a pull is client text too.
  auto platform = manager()->PullImage({.Reference = "r:1", .Platform = "linux/\namd64"});
  ASSERT_FALSE(platform);
  EXPECT_EQ(platform.error().Message(),
            "ociapi: pull platform \"linux/\\namd64\" holds a control character");
  // The engine is still that of the last case, whose id is refused and leaves no requests behind.
  // Keep a refused id at the end of the table, or this check would see that case's targets.
  EXPECT_TRUE(targets().empty());
}

TEST_F(PodmanClientTest, AnAnswerNobodyAskedForIsNeverReadAsTheNextOne) {
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string stale = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
  struct Case {
    std::string name;
    testenv::FakeAnswer twoAnswers;
  };
  // In the first case the surplus bytes arrive together with the answer, so they can be noticed as
  // soon as it is read. In the second they come 100 ms later, when the connection is already back
  // in the pool, and only a check on taking it out can notice them.
  const Case cases[] = {
      {"both at once", {.Raw = {first + stale}}},
      {"the second while the connection sits idle", {.PieceDelay = 100ms, .Raw = {first, stale}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    engine_->Route("GET", "/a", c.twoAnswers);
    engine_->Route("GET", "/b", {.Body = "fresh"});
    // The client is used without the driver, so the test can ask for paths of its own and compare
    // plain bodies.
    unixHTTPClient client(engine_->SocketPath(), 5s);
    auto a = awaited(client.Do("GET", "/a"));
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->Body, "first");
    std::this_thread::sleep_for(400ms);  // the second answer has arrived by now
    auto b = awaited(client.Do("GET", "/b"));
    ASSERT_TRUE(b) << b.error().Message();
    EXPECT_EQ(b->Body, "fresh");
    // One dial for each request: the connection with the surplus answer is not used again, or the
    // body would have been "stale".
    EXPECT_EQ(client.Dials(), 2);
    // A clean answer still leaves its connection for the next exchange.
    ASSERT_TRUE(awaited(client.Do("GET", "/b")));
    EXPECT_EQ(client.Dials(), 2);
  }
}

TEST_F(PodmanClientTest, EveryReadIsBounded) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(1 << 20, 'x');  // no line end in sight
  const std::string tooLong =
      "answer holds a header, chunk or trailer line longer than 8 KiB";
  struct Case {
    std::string name;
    testenv::FakeAnswer answer;
    std::string want;  // after "podman GET /images/json: "
  };
  // The first four put 1 MiB without a line end where a line is read. The last body is "[" plus
  // MaxAnswer - 1 blanks plus "]", which is one byte over the cap.
  const Case cases[] = {
      {"a chunk-size line without end", {.Raw = {chunked + "1;" + endless}}, tooLong},
      {"a chunk extension without end", {.Raw = {chunked + "2;ext=" + endless}}, tooLong},
      {"a trailer without end", {.Raw = {chunked + "2\r\n[]\r\n0\r\nX-Pad: " + endless}}, tooLong},
      {"a header line without end", {.Raw = {"HTTP/1.1 200 OK\r\nX-Pad: " + endless}}, tooLong},
      {"an answer over the cap",
       {.Body = "[" + std::string(MaxAnswer - 1, ' ') + "]"},
       "answer larger than 16 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine_->Default(c.answer);
    auto images = awaited(manager()->ListImages());
    ASSERT_FALSE(images);
    // The default answer is the same on every path, so the driver goes through all of them and
    // reports the compatible one.
    EXPECT_EQ(images.error().Message(), "podman GET /images/json: " + c.want);
  }
  // A pull's progress is read through the same bounds.
  engine_->Default({.Raw = {chunked + "1;" + endless}});
  // The error names the first pull path: its 200 status had already settled which path is used, so
  // the broken stream ends the pull.
  auto pulled = manager()->PullImage({.Reference = "r:1"});
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().Message(),
            "podman pull: podman POST /v5.0.0/libpod/images/pull?reference=r%3A1: " + tooLong);
}

// listingOf makes a listing of `n` images that is `size` bytes long, the
// room beyond the members read taken by one the driver skips.
std::string listingOf(size_t n, size_t size) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    const std::string head = (i == 0 ? "" : ",") + std::string(R"({"Id":"sha256:)") +
                             std::to_string(i) + R"(","Names":["r/)" + std::to_string(i) +
                             R"(:1"],"Size":1,"Pad":")";
    // The room left is shared out anew for every entry, so rounding losses and longer numbers even
    // out and the last entry takes all that remains.
    const size_t left = size - out.size() - 1;          // before the final "]"
    // The 2 stands for the closing quote and brace. These are unsigned, so size must have room for
    // every head: 10001 images in 1 MiB get about 104 bytes each, and a head takes at most about
    // 60.
    const size_t share = left / (n - i) - head.size() - 2;  // this entry's padding
    out += head + std::string(share, 'p') + "\"}";
  }
  // With at least one image the last entry already ends at size - 1 and no blanks are added; they
  // fill the list only when n is 0.
  return out + std::string(size - out.size() - 1, ' ') + "]";
}

TEST_F(PodmanClientTest, ListingsAtTheirBounds) {
  struct Case {
    std::string name;
    size_t images, size;
    std::string wantError;  // empty: listed
  };
  // Both limits are inclusive: exactly 10000 images in exactly MaxAnswer bytes are listed. The
  // other two cases exceed one limit each, and the last stays small so that only its count can be
  // refused.
  const Case cases[] = {
      {"as many images and bytes as allowed", 10000, MaxAnswer, ""},
      {"one byte more", 10000, MaxAnswer + 1,
       "podman GET /images/json: answer larger than 16 MiB"},
      {"one image more", 10001, 1 << 20, "ociapi: the engine lists more than 10000 images"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = listingOf(c.images, c.size);
    // The cases differ by a single byte, so a helper off by one would test the wrong side of the
    // limit.
    ASSERT_EQ(body.size(), c.size);
    engine_->Default({.Body = body});
    auto images = awaited(manager()->ListImages());
    if (!c.wantError.empty()) {
      ASSERT_FALSE(images);
      EXPECT_EQ(images.error().Message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(images) << images.error().Message();
    ASSERT_EQ(images->size(), c.images);
    // IDs start at 0, so 9999 is the last of 10000 and nothing was lost at the end.
    EXPECT_EQ(images->back().Meta.ID, "sha256:9999");
    EXPECT_EQ(images->back().Reference, "r/9999:1");
  }
}

TEST_F(PodmanClientTest, ListingsDecodedAsTheyArrive) {
  // The same listing whole and cut into pieces at every awkward place: in a
  // string, after a backslash, between entries.
  const std::string listingText =
      R"( [ {"Id":"a\"]}","Names":["x:1"]} ,{"Id":"b","Names":["{[","y"],"Nested":{"k":[1,{}]}}] )";
  // Starts at 1 and stops before the end, so both pieces hold at least one byte.
  for (size_t cut = 1; cut < listingText.size(); ++cut) {
    SCOPED_TRACE(cut);
    SetUp();
    engine_->Route("GET", "/v5.0.0/libpod/images/json",
                   {.Pieces = {listingText.substr(0, cut), listingText.substr(cut)}});
    auto images = awaited(manager()->ListImages());
    ASSERT_TRUE(images) << images.error().Message();
    ASSERT_EQ(images->size(), 2u);
    // The ID contains a quote, a bracket and a brace. A decoder that looked for the end of an
    // entry without following strings and escapes would stop inside it.
    EXPECT_EQ(images->at(0).Meta.ID, "a\"]}");
    EXPECT_EQ(images->at(1).Names, (std::vector<std::string>{"{[", "y"}));
  }
  struct Case {
    std::string body;
    size_t images;  // when it lists
    bool lists;
  };
  // A null body lists nothing, while a null entry still counts as one image. The rest must fail: a
  // wrong type, a missing end, a surplus or missing comma, text after the end or a member without
  // a value.
  const Case cases[] = {
      {"null", 0, true},        {" [ ] ", 0, true},      {"[null]", 1, true},
      {"{}", 0, false},         {"[1]", 0, false},       {"[{}", 0, false},
      {"[{},]", 0, false},      {"[{}{}]", 0, false},    {"[{}] x", 0, false},
      {"nul", 0, false},        {"[,{}]", 0, false},     {"[{\"Id\":}]", 0, false},
  };
  SetUp();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Set as the default, the body comes back on every path, so falling back cannot hide a listing
    // that fails to decode.
    engine_->Default({.Body = c.body});
    auto images = awaited(manager()->ListImages());
    ASSERT_EQ(images.has_value(), c.lists) << (images ? "" : images.error().Message());
    if (images) {
      EXPECT_EQ(images->size(), c.images);
    }
  }
}

TEST_F(PodmanClientTest, ContainerOperations) {
  // The create answer holds little more than the Id, so the driver inspects the new container
  // next; name, status and labels checked below come from that second answer.
  engine_->Route("POST", "/v5.0.0/libpod/containers/create",
                 {.Status = 201, .Body = R"({"Id":"c0ffee","Warnings":[]})"});
  engine_->Route("GET", "/v5.0.0/libpod/containers/c0ffee/json",
                 {.Body = R"({"Id":"c0ffee","Name":"web","ImageName":"r:1",)"
                          R"("State":{"Status":"created"},"Config":{"Labels":{"a":"b"}}})"});
  // Status 304 says that the container was already running, which counts as started.
  engine_->Route("POST", "/v5.0.0/libpod/containers/c0ffee/start", {.Status = 304});
  engine_->Route("POST", "/v5.0.0/libpod/containers/c0ffee/stop?timeout=3", {.Status = 204});
  engine_->Route("DELETE", "/v5.0.0/libpod/containers/c0ffee?force=true", {.Status = 200, .Body = "[]"});
  // Unescaped, the filter is the JSON object {"name":["web"]}.
  engine_->Route("GET",
                 "/v5.0.0/libpod/containers/json?all=true&filters=%7B%22name%22%3A%5B%22web%22%5D%7D",
                 {.Body = R"([{"Id":"c0ffee","Names":["web"],"Image":"r:1","State":"created"}])"});
  auto m = manager();
  auto created = awaited(m->CreateContainer({.Name = "web", .Image = "r:1", .Env = {"A=1", "B"},
                                             .Network = "host", .Labels = {{"a", "b"}}}));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Meta.Name, "web");
  EXPECT_EQ(created->Status, "created");
  // Labels come back as tags in the form "key=value".
  EXPECT_EQ(created->Meta.Tags, std::vector<std::string>{"a=b"});
  const auto body = engine_->Requests().front();
  EXPECT_EQ(body.ContentType, "application/json");
  // The variable "B" has no equals sign and is sent with an empty value. The network name becomes
  // an object under netns, and options that were not set do not appear.
  EXPECT_EQ(body.Body,
            R"({"name":"web","image":"r:1","env":{"A":"1","B":""},"labels":{"a":"b"},)"
            R"("netns":{"nsmode":"host"}})");
  EXPECT_TRUE(awaited(m->StartContainer("c0ffee")));
  EXPECT_TRUE(awaited(m->StopContainer("c0ffee", {.TimeoutSec = 3})));
  auto listed = awaited(m->ListContainers({.All = true, .Name = "web"}));
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).Meta.ID, "c0ffee");
  EXPECT_TRUE(awaited(m->RemoveContainer("c0ffee", {.Force = true})));
  auto gone = awaited(m->InspectContainer("nope"));
  ASSERT_FALSE(gone);
  // "no route" is the scripted engine's own 404 text. The path in the error shows that a container
  // lookup ends at the unversioned libpod path and has no compatible one after it.
  EXPECT_EQ(gone.error().Message(), "podman GET /libpod/containers/nope/json: status 404: no route\n");
}

}  // namespace
}  // namespace quillfen::hostsys::ociapi

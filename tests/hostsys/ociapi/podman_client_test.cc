// The Podman driver against a scripted engine on a Unix socket: path
// fallbacks, error texts, timeouts and connection reuse, which a real engine
// will not show on demand.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "hostsys/ociapi/internal.h"
#include "testing/fake_engine.h"

namespace quillfen::hostsys::ociapi {
namespace {

using namespace std::chrono_literals;
using testenv::FakeAnswer;
using testenv::FakeEngine;

const std::string listing =
    R"([{"Id":"sha256:aa","Names":["reg.example/a:1"],"Digest":"sha256:da","Size":10},)"
    R"({"Id":"","Names":["reg.example/b:2","b:latest"],"Digest":"","Size":20}])";

class PodmanClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeEngine::Start();
    ASSERT_TRUE(started) << started.error().Message();
    engine_ = std::move(*started);
  }

  // manager builds a driver for the engine with the given timeout and pull bound.
  std::unique_ptr<podmanManager> manager(Duration timeout = 5s, Duration pull = pullOverall) {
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
  const Case cases[] = {{"/v4.0.0/libpod/images/json", 2}, {"/images/json", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.served);
    SetUp();
    engine_->Route("GET", c.served, {.Body = listing});
    auto images = manager()->ListImages();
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
  auto compat = manager()->ListImages();
  ASSERT_TRUE(compat);
  EXPECT_EQ(compat->at(0).Meta.ID, "sha256:cc");
  EXPECT_EQ(compat->at(0).Reference, "");
}

TEST_F(PodmanClientTest, RequestsCarryHostD) {
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = "[]"});
  auto images = manager()->ListImages();
  ASSERT_TRUE(images);
  EXPECT_TRUE(images->empty());
  const auto reqs = engine_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Host, "d");
  EXPECT_EQ(reqs[0].ContentType, "");
}

TEST_F(PodmanClientTest, ErrorBodiesAreCut) {
  const std::string e = "\xC3\xA9";
  struct Case {
    std::string body;
    std::string quoted;
  };
  const Case cases[] = {
      {std::string(120, 'g'), std::string(120, 'g')},
      {std::string(121, 'g'), std::string(120, 'g') + "\u2026"},
  };
  for (const Case& c : cases) {
    engine_->Default({.Status = 500, .Body = c.body});
    auto images = manager()->ListImages();
    ASSERT_FALSE(images);
    EXPECT_EQ(images.error().Message(), "podman GET /images/json: status 500: " + c.quoted);
  }
  // A removal refused with 200 bytes whose 200th starts a two-byte character.
  engine_->Default({.Status = 409, .Body = std::string(199, 'd') + e + "tail"});
  auto removed = manager()->RemoveImage("a/b", {});
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(),
            "podman DELETE /images/a%2Fb: status 409: " + std::string(199, 'd') + "\u2026");
}

TEST_F(PodmanClientTest, RemoveImagePaths) {
  engine_->Route("DELETE", "/libpod/images/library%2Falpine:latest", {.Status = 200, .Body = "[]"});
  ASSERT_TRUE(manager()->RemoveImage("library/alpine:latest", {}));
  ASSERT_FALSE(manager()->RemoveImage("", {}).has_value());
  EXPECT_EQ(manager()->RemoveImage("", {}).error().Message(), "ociapi: image ref required");
  (void)manager()->RemoveImage("library/alpine:latest", {.Force = true});
  EXPECT_EQ(targets(), (std::vector<std::string>{
                           "DELETE /v5.0.0/libpod/images/library%2Falpine:latest",
                           "DELETE /libpod/images/library%2Falpine:latest",
                           "DELETE /v5.0.0/libpod/images/library%2Falpine:latest?force=true",
                           "DELETE /libpod/images/library%2Falpine:latest?force=true",
                           "DELETE /images/library%2Falpine:latest?force=true",
                       }));
}

TEST_F(PodmanClientTest, Ping) {
  engine_->Route("GET", "/_ping", {.Status = 200, .Body = "OK"});
  EXPECT_TRUE(manager()->Ping());
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET /libpod/_ping", "GET /_ping"}));

  engine_->Route("GET", "/_ping", {.Status = 204});
  engine_->Default({.Status = 204});
  auto refused = manager()->Ping();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "podman: ping failed at " + engine_->SocketPath());
}

TEST_F(PodmanClientTest, InspectFallsBackToTheListing) {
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
    auto img = manager()->InspectImage(c.ref);
    if (c.wantID.empty()) {
      ASSERT_FALSE(img);
      EXPECT_EQ(img.error().Message(), "ociapi: image \"" + c.ref + "\" not found");
    } else {
      ASSERT_TRUE(img) << img.error().Message();
      EXPECT_EQ(img->Meta.ID, c.wantID);
    }
  }
  engine_->Route("GET", "/libpod/images/x%2Fy:1/json",
                 {.Body = R"({"Id":"sha256:ff","RepoTags":["x/y:1"],"Os":"freebsd",)"
                          R"("Architecture":"amd64","Size":5})"});
  auto direct = manager()->InspectImage("x/y:1");
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(direct->Meta.ID, "sha256:ff");
  EXPECT_EQ(direct->Reference, "x/y:1");
  EXPECT_EQ(direct->OS, "freebsd");
}

TEST_F(PodmanClientTest, UnreachableEngineAnswersTheTransportError) {
  // Something exists at the path, but nobody listens: Open passes, requests fail.
  const std::string path = std::filesystem::path(engine_->SocketPath()).parent_path() / "file";
  std::ofstream(path) << "not a socket";
  auto m = Open("podman", path, 1s);
  ASSERT_TRUE(m) << m.error().Message();
  auto img = (*m)->InspectImage("a/b");
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Message(),
            "podman GET /images/a%2Fb/json: dial unix " + path + ": connection refused");
  auto list = (*m)->ListImages();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(),
            "podman GET /images/json: dial unix " + path + ": connection refused");
  std::filesystem::remove(path);  // the engine's folder goes with it
}

TEST_F(PodmanClientTest, PullQueryAndInspect) {
  engine_->Default({.Status = 200, .Body = "{\"stream\":\"done\\n\"}\n"});
  engine_->Route("GET", "/v5.0.0/libpod/images/library%2Falpine:latest/json",
                 {.Body = R"({"Id":"sha256:11","Names":["library/alpine:latest"]})"});
  auto pulled = manager()->PullImage({.Reference = "library/alpine:latest", .Platform = "linux/arm64/v8"});
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(pulled->Meta.ID, "sha256:11");
  EXPECT_EQ(targets().front(),
            "POST /v5.0.0/libpod/images/pull?reference=library/alpine:latest&OS=linux"
            "&Architecture=arm64/v8");
  EXPECT_EQ(engine_->Requests().front().Body, "");

  struct Case {
    std::string platform, query;
  };
  const Case cases[] = {{"linux/arm64", "&OS=linux&Architecture=arm64"}, {"linux", ""}};
  for (const Case& c : cases) {
    SetUp();
    engine_->Route("POST", "/v5.0.0/libpod/images/pull?reference=r%40sha256:1" + c.query,
                   {.Body = "{}\n"});
    engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
    auto p = manager()->PullImage({.Reference = "r@sha256:1", .Platform = c.platform});
    ASSERT_FALSE(p);  // neither inspectable nor listed
    EXPECT_EQ(p.error().Message(), "ociapi: image \"r@sha256:1\" not found");
    EXPECT_EQ(targets().front(),
              "POST /v5.0.0/libpod/images/pull?reference=r%40sha256:1" + c.query);
  }
  EXPECT_EQ(manager()->PullImage({}).error().Message(), "ociapi: pull reference required");
}

TEST_F(PodmanClientTest, PullOutcomes) {
  const std::string pull1 = "/v5.0.0/libpod/images/pull?reference=r:1";
  const std::string pull2 = "/libpod/images/pull?reference=r:1";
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
    engine_->Route("GET", "/v5.0.0/libpod/images/r:1/json", stored);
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
    for (const auto& t : targets()) pulls += t.starts_with("POST ");
    EXPECT_EQ(pulls, c.pulls);
  }
}

TEST_F(PodmanClientTest, PullHasAnOverallBound) {
  engine_->Route("POST", "/v5.0.0/libpod/images/pull?reference=r:1",
                 {.Pieces = std::vector<std::string>(20, "{}\n"), .PieceDelay = 100ms});
  auto pulled = manager(1s, 500ms)->PullImage({.Reference = "r:1"});
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().Message(),
            "podman pull: podman POST /v5.0.0/libpod/images/pull?reference=r:1: not finished "
            "after 500ms");
}

TEST_F(PodmanClientTest, PullShowsTheTextOfEachProgressLine) {
  engine_->Route("GET", "/v5.0.0/libpod/images/r:1/json", {.Body = R"({"Id":"sha256:new"})"});
  // Lines split across pieces, a compatible-API "status", a record without
  // text, a blank text and a last line without a line feed.
  engine_->Route("POST", "/v5.0.0/libpod/images/pull?reference=r:1",
                 {.Pieces = {"{\"stream\":\"Trying to pull r:1...\\n\"}\n{\"sta",
                             "tus\":\"Downloading\"}\n{\"id\":\"sha256:new\"}\n{\"stream\":\" \\n\"}\n",
                             "not json\n{\"stream\":\"Writing manifest\\n\"}"}});
  std::vector<std::string> seen;
  auto pulled = manager()->PullImage(
      {.Reference = "r:1"}, {.OnProgress = [&](std::string_view t) { seen.emplace_back(t); }});
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(seen, (std::vector<std::string>{"Trying to pull r:1...", "Downloading",
                                            "Writing manifest"}));
}

TEST_F(PodmanClientTest, ACancelledPullStopsAtOnceAndDropsItsConnection) {
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
  // The answer's header comes at once, its first line only after a long
  // silence that the cancel must cut short.
  engine_->Route("POST", "/v5.0.0/libpod/images/pull?reference=r:1",
                 {.Pieces = {"{\"stream\":\"a\"}\n"}, .PieceDelay = 20s});
  struct Case {
    std::string name;
    bool beforeStart;  // cancelled before the request went out
    int dials;         // by the pull and the listing after it
  };
  const Case cases[] = {{"while waiting", false, 2}, {"before sending", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread canceller([&] {
      if (!c.beforeStart) std::this_thread::sleep_for(300ms);
      (void)!::write(fds[1], "x", 1);
    });
    if (c.beforeStart) canceller.join();
    auto m = manager(30s);
    const auto started = std::chrono::steady_clock::now();
    auto pulled = m->PullImage({.Reference = "r:1"}, {.CancelFd = fds[0]});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(pulled);
    EXPECT_TRUE(pulled.error().Is(ErrPullCancelled));
    EXPECT_EQ(pulled.error().Message(), "podman pull: cancelled");
    EXPECT_LT(took, 10s);  // far below the engine's silence
    // Nothing goes back to the pool: the next exchange dials afresh.
    ASSERT_TRUE(m->ListImages());
    EXPECT_EQ(m->HTTP().Dials(), c.dials);
    if (canceller.joinable()) canceller.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST_F(PodmanClientTest, OrdinaryExchangesAreBoundedWhole) {
  engine_->Default({.Body = "[]", .Stall = 1500ms});
  auto images = manager(300ms)->ListImages();
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().Message(), "podman GET /images/json: timed out");
}

TEST_F(PodmanClientTest, IdleConnectionsAreReused) {
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
  auto m = manager();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(m->ListImages());
  EXPECT_EQ(engine_->Connections(), 1);

  // Many threads at once: each gets a connection of its own, all succeed,
  // and the connections go back to the pool for the next round.
  std::atomic<int> ok{0};
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) ok += m->ListImages().has_value();
      });
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(ok.load(), 320);
  EXPECT_LE(engine_->Connections(), 9);
  EXPECT_EQ(m->HTTP().Dials(), engine_->Connections());
}

TEST_F(PodmanClientTest, AConnectionTheEngineClosedWhileIdleIsReplaced) {
  // The client dials a link of its own, so the engine behind it can change.
  char tmpl[] = "/tmp/qflink.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path link = std::filesystem::path(tmpl) / "engine.sock";
  std::filesystem::create_symlink(engine_->SocketPath(), link);
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = "[]"});
  podmanManager m(link.string(), 5s);
  ASSERT_TRUE(m.ListImages());
  EXPECT_EQ(m.HTTP().Dials(), 1);

  // The engine restarts: its old connections are gone, including the idle
  // one in the client's pool. The next request is sent again on a new one.
  SetUp();
  engine_->Route("GET", "/v5.0.0/libpod/images/json", {.Body = listing});
  std::filesystem::remove(link);
  std::filesystem::create_symlink(engine_->SocketPath(), link);
  auto images = m.ListImages();
  ASSERT_TRUE(images) << images.error().Message();
  EXPECT_EQ(images->size(), 2u);
  EXPECT_EQ(m.HTTP().Dials(), 2);
  EXPECT_EQ(engine_->Requests().size(), 1u);
  std::filesystem::remove_all(tmpl);
}

TEST_F(PodmanClientTest, ContainerOperations) {
  engine_->Route("POST", "/v5.0.0/libpod/containers/create",
                 {.Status = 201, .Body = R"({"Id":"c0ffee","Warnings":[]})"});
  engine_->Route("GET", "/v5.0.0/libpod/containers/c0ffee/json",
                 {.Body = R"({"Id":"c0ffee","Name":"web","ImageName":"r:1",)"
                          R"("State":{"Status":"created"},"Config":{"Labels":{"a":"b"}}})"});
  engine_->Route("POST", "/v5.0.0/libpod/containers/c0ffee/start", {.Status = 304});
  engine_->Route("POST", "/v5.0.0/libpod/containers/c0ffee/stop?timeout=3", {.Status = 204});
  engine_->Route("DELETE", "/v5.0.0/libpod/containers/c0ffee?force=true", {.Status = 200, .Body = "[]"});
  engine_->Route("GET",
                 "/v5.0.0/libpod/containers/json?all=true&filters=%7B%22name%22:%5B%22web%22%5D%7D",
                 {.Body = R"([{"Id":"c0ffee","Names":["web"],"Image":"r:1","State":"created"}])"});
  auto m = manager();
  auto created = m->CreateContainer({.Name = "web", .Image = "r:1", .Env = {"A=1", "B"},
                                     .Network = "host", .Labels = {{"a", "b"}}});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Meta.Name, "web");
  EXPECT_EQ(created->Status, "created");
  EXPECT_EQ(created->Meta.Tags, std::vector<std::string>{"a=b"});
  const auto body = engine_->Requests().front();
  EXPECT_EQ(body.ContentType, "application/json");
  EXPECT_EQ(body.Body,
            R"({"name":"web","image":"r:1","env":{"A":"1","B":""},"labels":{"a":"b"},)"
            R"("netns":{"nsmode":"host"}})");
  EXPECT_TRUE(m->StartContainer("c0ffee"));
  EXPECT_TRUE(m->StopContainer("c0ffee", {.TimeoutSec = 3}));
  auto listed = m->ListContainers({.All = true, .Name = "web"});
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).Meta.ID, "c0ffee");
  EXPECT_TRUE(m->RemoveContainer("c0ffee", {.Force = true}));
  auto gone = m->InspectContainer("nope");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "podman GET /libpod/containers/nope/json: status 404: no route\n");
}

}  // namespace
}  // namespace quillfen::hostsys::ociapi

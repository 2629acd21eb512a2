// The Podman driver against a real engine and a local registry, both
// started by the tests: the image side end to end, the mended pull
// failures, and the container endpoints the engine can serve here.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/text.h"
#include "hostsys/ociapi/internal.h"
#include "testing/await.h"
#include "testing/podman_env.h"
#include "types/types.h"

namespace quillfen::hostsys::ociapi {
namespace {

using namespace std::chrono_literals;
using testenv::RunPodman;

ManagerPtr openEngine(const testenv::PodmanEnv& env) {
  auto m = Open("auto", "unix://" + env.Socket, Duration::zero());
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : nullptr;
}

// One test, in order: each step needs the state the previous one left.
TEST(PodmanEngine, ImageLifecycle) {
  QUILLFEN_REQUIRE_PODMAN(env);
  ManagerPtr m = openEngine(*env);
  ASSERT_NE(m, nullptr);

  ASSERT_TRUE(testenv::Await(m->Ping()));
  auto empty = testenv::Await(m->ListImages());
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  auto pulled = m->PullImage({.Reference = env->ImageRef});
  ASSERT_TRUE(pulled) << pulled.error().Message();
  EXPECT_EQ(pulled->Meta.ID, env->ImageID);
  EXPECT_EQ(pulled->Reference, env->ImageRef);
  EXPECT_EQ(pulled->Runtime, "podman");
  EXPECT_GT(pulled->SizeBytes, 0);

  auto listed = testenv::Await(m->ListImages());
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->at(0).Meta.ID, env->ImageID);
  EXPECT_EQ(listed->at(0).Reference, env->ImageRef);
  EXPECT_EQ(listed->at(0).Digest, env->ImageDigest);

  // By id and by reference the engine answers itself; the manifest digest
  // only the listing knows.
  for (const std::string& ref : {env->ImageID, env->ImageRef, env->ImageDigest}) {
    SCOPED_TRACE(ref);
    auto img = testenv::Await(m->InspectImage(ref));
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ(img->Meta.ID, env->ImageID);
    EXPECT_EQ(img->Reference, env->ImageRef);
  }
  // The test image is one imported layer: its history is that one step.
  for (const std::string& ref : {env->ImageID, env->ImageRef}) {
    SCOPED_TRACE(ref);
    auto history = testenv::Await(m->ImageHistory(ref));
    ASSERT_TRUE(history) << history.error().Message();
    ASSERT_EQ(history->size(), 1u);
    const ImageLayer& step = history->front();
    EXPECT_EQ(step.ID, env->ImageID);
    EXPECT_TRUE(step.CreatedBy.starts_with("/bin/sh -c #(nop) ADD file:")) << step.CreatedBy;
    EXPECT_GT(step.SizeBytes, 0);
    EXPECT_EQ(step.Comment, "imported from tarball");
    // Seconds from the engine, milliseconds here: within a day of now.
    EXPECT_LT(std::abs(step.CreatedAtEpochMs - types::NowEpochMs()), 86'400'000) << step.CreatedAtEpochMs;
  }
  auto noHistory = testenv::Await(m->ImageHistory(env->Registry + "/quillfen/none:1"));
  ASSERT_FALSE(noHistory);
  EXPECT_NE(noHistory.error().Message().find("status 404"), std::string::npos)
      << noHistory.error().Message();
  auto unknown = testenv::Await(m->InspectImage(env->Registry + "/quillfen/none:1"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "ociapi: image \"" + env->Registry + "/quillfen/none:1\" not found");

  // A reference the registry lacks fails with the engine's reason, also when
  // an older image of that reference is stored.
  const std::string stale = env->Registry + "/quillfen/stale:1";
  ASSERT_EQ(RunPodman(*env, {"tag", env->ImageRef, stale}).Status, 0);
  for (const std::string& ref : {env->Registry + "/quillfen/none:1", stale}) {
    SCOPED_TRACE(ref);
    auto failed = m->PullImage({.Reference = ref});
    ASSERT_FALSE(failed) << "pulled " << failed->Meta.ID;
    EXPECT_TRUE(failed.error().Message().starts_with("podman pull: ")) << failed.error().Message();
    EXPECT_NE(failed.error().Message().find("manifest unknown"), std::string::npos)
        << failed.error().Message();
  }

  ASSERT_TRUE(testenv::Await(m->RemoveImage(stale, {})));
  ASSERT_TRUE(testenv::Await(m->RemoveImage(env->ImageRef, {})));
  auto after = testenv::Await(m->ListImages());
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto again = testenv::Await(m->RemoveImage(env->ImageRef, {}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Message().starts_with("podman DELETE /images/" +
                                                  pathEscape(env->ImageRef) + ": status 404: "))
      << again.error().Message();
}

TEST(PodmanEngine, ContainerEndpoints) {
  QUILLFEN_REQUIRE_PODMAN(env);
  ManagerPtr m = openEngine(*env);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->PullImage({.Reference = env->ImageRef}));

  auto created = testenv::Await(m->CreateContainer({.Name = "qf-web",
                                                    .Image = env->ImageRef,
                                                    .Command = {"/true"},
                                                    .Hostname = "web",
                                                    .Labels = {{"tier", "front"}}}));
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(created->Meta.Name, "qf-web");
  EXPECT_EQ(created->Status, "created");
  EXPECT_EQ(created->Image, env->ImageRef);
  EXPECT_EQ(created->Meta.Tags, std::vector<std::string>{"tier=front"});

  auto byName = testenv::Await(m->ListContainers({.All = true, .Name = "qf-web"}));
  ASSERT_TRUE(byName) << byName.error().Message();
  ASSERT_EQ(byName->size(), 1u);
  EXPECT_EQ(byName->at(0).Meta.ID, created->Meta.ID);
  auto running = testenv::Await(m->ListContainers({}));
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->empty());

  // Stopping a container that never ran is no change, not a failure.
  EXPECT_TRUE(testenv::Await(m->StopContainer(created->Meta.ID, {.TimeoutSec = 1})));
  ASSERT_TRUE(testenv::Await(m->RemoveContainer(created->Meta.ID, {.Force = true})));
  auto gone = testenv::Await(m->InspectContainer(created->Meta.ID));
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().Message().find("status 404"), std::string::npos)
      << gone.error().Message();
  ASSERT_TRUE(testenv::Await(m->RemoveImage(env->ImageRef, {})));
}

// A query or a fragment in an id is part of the id: the engine looks for an
// image of that whole name, and an image in use stays with its container.
TEST(PodmanEngine, AnIdIsOneNameWhateverItHolds) {
  QUILLFEN_REQUIRE_PODMAN(env);
  ManagerPtr m = openEngine(*env);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->PullImage({.Reference = env->ImageRef}));
  auto user = testenv::Await(
      m->CreateContainer({.Name = "qf-user", .Image = env->ImageRef, .Command = {"/true"}}));
  ASSERT_TRUE(user) << user.error().Message();

  for (const std::string& id : {env->ImageRef + "?force=true", env->ImageRef + "#x",
                                env->ImageID + "?force=true", env->ImageRef + " "}) {
    SCOPED_TRACE(id);
    // The engine's last path, the compatible one, finds the name malformed
    // rather than unknown: either way no image of that name exists.
    auto removed = testenv::Await(m->RemoveImage(id, {}));
    ASSERT_FALSE(removed);
    const std::string& why = removed.error().Message();
    EXPECT_TRUE(why.starts_with("podman DELETE /images/" + pathEscape(id) + ": status ")) << why;
    EXPECT_TRUE(why.find("status 404") != std::string::npos ||
                why.find("invalid reference format") != std::string::npos)
        << why;
    auto inspected = testenv::Await(m->InspectImage(id));
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error().Message(), "ociapi: image " + Quote(id) + " not found");
  }
  // Asked plainly, the engine refuses: the image is in use.
  auto inUse = testenv::Await(m->RemoveImage(env->ImageRef, {}));
  ASSERT_FALSE(inUse);
  EXPECT_NE(inUse.error().Message().find("status 409"), std::string::npos)
      << inUse.error().Message();
  auto image = testenv::Await(m->InspectImage(env->ImageRef));
  ASSERT_TRUE(image) << image.error().Message();
  EXPECT_EQ(image->Meta.ID, env->ImageID);
  auto stillThere = testenv::Await(m->InspectContainer(user->Meta.ID));
  ASSERT_TRUE(stillThere) << stillThere.error().Message();
  EXPECT_EQ(stillThere->Meta.Name, "qf-user");

  // A control byte never reaches the engine.
  auto refused = testenv::Await(m->RemoveImage(env->ImageRef + "\r\n", {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "ociapi: image ref " + Quote(env->ImageRef + "\r\n") + " holds a control character");

  ASSERT_TRUE(testenv::Await(m->RemoveContainer(user->Meta.ID, {.Force = true})));
  ASSERT_TRUE(testenv::Await(m->RemoveImage(env->ImageRef, {})));
}

// The engine's own listings, by its command on the same storage: what is
// there, whatever this driver makes of it.
std::string engineImages(const testenv::PodmanEnv& env) {
  return RunPodman(env, {"images", "--sort", "repository", "--format",
                         "{{.ID}} {{.Repository}}:{{.Tag}}"})
      .Out;
}
std::string engineContainers(const testenv::PodmanEnv& env) {
  return RunPodman(env, {"ps", "--all", "--sort", "names", "--format", "{{.Names}}"}).Out;
}

Result<void> outcomeOf(const Result<domain::Container>& r) {
  if (!r) return Fail(r.error());
  return {};
}

// The words the engine routes beside an image or container name (libpod
// and compatible paths alike), and the two dot steps of a path.
const char* const routeWords[] = {
    "remove", "json",   "prune",   "search",      "load", "import", "export", "pull",
    "push",   "stats",  "create",  "get",         "scp",  "tag",    "untag",  "history",
    "tree",   "exists", "changes", "showmounted", "top",  "logs",   "attach", "init",
    "start",  "stop",   "kill",    "wait",        "rename", "restart", ".",   ".."};

// Where no image or container is called so, each word is an unknown name
// to every operation that takes one, and nothing else on the host changes.
TEST(PodmanEngine, ARouteWordIsOnlyAName) {
  QUILLFEN_REQUIRE_PODMAN(env);
  ManagerPtr m = openEngine(*env);
  ASSERT_NE(m, nullptr);
  // Three images, one of two names and one in use: what the batch removal
  // would take without names.
  ASSERT_TRUE(m->PullImage({.Reference = env->ImageRef}));
  ASSERT_EQ(RunPodman(*env, {"tag", env->ImageRef, "localhost/keep:1"}).Status, 0);
  for (const char* other : {"localhost/other:1", "localhost/other:2"})
    ASSERT_EQ(RunPodman(*env, {"import", env->Dir + "/rootfs.tar", other}).Status, 0) << other;
  auto keep = testenv::Await(
      m->CreateContainer({.Name = "qf-keep", .Image = env->ImageRef, .Command = {"/true"}}));
  ASSERT_TRUE(keep) << keep.error().Message();
  const std::string images = engineImages(*env), containers = engineContainers(*env);
  ASSERT_NE(images.find("localhost/other:2"), std::string::npos) << images;

  for (const std::string word : routeWords) {
    SCOPED_TRACE(word);
    auto inspected = testenv::Await(m->InspectImage(word));
    ASSERT_FALSE(inspected) << inspected->Meta.ID;
    EXPECT_EQ(inspected.error().Message(), "ociapi: image " + Quote(word) + " not found");
    auto history = testenv::Await(m->ImageHistory(word));
    ASSERT_FALSE(history) << history->size();
    EXPECT_TRUE(history.error().Message().find("status 404") != std::string::npos ||
                history.error().Message().find("invalid reference format") != std::string::npos)
        << history.error().Message();
    for (const RemoveImageOpts opts : {RemoveImageOpts{}, RemoveImageOpts{.Force = true}}) {
      // The compatible path, last, finds a name of dots malformed rather
      // than unknown: either way no image of that name exists.
      auto removed = testenv::Await(m->RemoveImage(word, opts));
      ASSERT_FALSE(removed);
      const std::string& why = removed.error().Message();
      EXPECT_TRUE(why.find("status 404") != std::string::npos ||
                  why.find("invalid reference format") != std::string::npos)
          << why;
    }
    const std::vector<std::pair<const char*, Result<void>>> calls = {
        {"inspect", outcomeOf(testenv::Await(m->InspectContainer(word)))},
        {"start", testenv::Await(m->StartContainer(word))},
        {"stop", testenv::Await(m->StopContainer(word, {.TimeoutSec = 0}))},
        {"remove", testenv::Await(m->RemoveContainer(word, {}))},
        {"force remove", testenv::Await(m->RemoveContainer(word, {.Force = true}))},
    };
    for (const auto& [what, r] : calls) {
      ASSERT_FALSE(r) << what;
      EXPECT_NE(r.error().Message().find("status 404"), std::string::npos)
          << what << ": " << r.error().Message();
    }
    ASSERT_EQ(engineImages(*env), images);
    ASSERT_EQ(engineContainers(*env), containers);
  }

  ASSERT_TRUE(testenv::Await(m->RemoveContainer(keep->Meta.ID, {.Force = true})));
  for (const std::string& name :
       {std::string("localhost/keep:1"), env->ImageRef, std::string("localhost/other:1"),
        std::string("localhost/other:2")})
    ASSERT_TRUE(testenv::Await(m->RemoveImage(name, {}))) << name;
}

// An image or a container really called after a route word is acted on by
// that name, and only it.
TEST(PodmanEngine, ANameThatIsARouteWordNamesItsOwnObject) {
  QUILLFEN_REQUIRE_PODMAN(env);
  ManagerPtr m = openEngine(*env);
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(m->PullImage({.Reference = env->ImageRef}));
  for (const char* name : {"remove", "localhost/json:1", "prune"})
    ASSERT_EQ(RunPodman(*env, {"tag", env->ImageRef, name}).Status, 0) << name;
  const auto listed = [&env](const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += env->ImageID.substr(0, 12) + " " + n + "\n";
    return out;
  };
  ASSERT_EQ(engineImages(*env), listed({env->ImageRef, "localhost/json:1",
                                        "localhost/prune:latest", "localhost/remove:latest"}));

  // The short name finds localhost/remove:latest, as the engine resolves it;
  // removing by it takes that name alone from an image of several.
  auto inspected = testenv::Await(m->InspectImage("remove"));
  ASSERT_TRUE(inspected) << inspected.error().Message();
  EXPECT_EQ(inspected->Meta.ID, env->ImageID);
  ASSERT_TRUE(testenv::Await(m->RemoveImage("remove", {})));
  EXPECT_EQ(engineImages(*env),
            listed({env->ImageRef, "localhost/json:1", "localhost/prune:latest"}));
  ASSERT_TRUE(testenv::Await(m->RemoveImage("prune", {.Force = true})));
  EXPECT_EQ(engineImages(*env), listed({env->ImageRef, "localhost/json:1"}));

  for (const char* name : {"json", "prune", "create"}) {
    auto made = testenv::Await(
        m->CreateContainer({.Name = name, .Image = env->ImageRef, .Command = {"/true"}}));
    ASSERT_TRUE(made) << made.error().Message();
  }
  auto json = testenv::Await(m->InspectContainer("json"));
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(json->Meta.Name, "json");
  EXPECT_TRUE(testenv::Await(m->StopContainer("create", {.TimeoutSec = 0})));
  ASSERT_TRUE(testenv::Await(m->RemoveContainer("prune", {})));
  EXPECT_EQ(engineContainers(*env), "create\njson\n");
  for (const char* name : {"json", "create"})
    ASSERT_TRUE(testenv::Await(m->RemoveContainer(name, {.Force = true}))) << name;
  for (const char* name : {"localhost/json:1", env->ImageRef.c_str()})
    ASSERT_TRUE(testenv::Await(m->RemoveImage(name, {}))) << name;
  EXPECT_EQ(engineImages(*env), "");
}

}  // namespace
}  // namespace quillfen::hostsys::ociapi

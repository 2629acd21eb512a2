/*
 * Checks a real engine from outside, with curl on its Unix socket and the podman command on its
 * storage. The first test pulls the registry's image into the shared engine and removes it again.
 * The second starts two private engines and shows that images and shutdown in one do not affect
 * the other.
 */
#include "testing/podman_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

namespace quillfen::testenv {
namespace {

CommandResult engineGet(const PodmanEnv& env, const std::string& path) {
  // The host "d" is a filler: --unix-socket decides where curl connects.
  return RunCommand({"curl", "-sS", "--max-time", "30", "--unix-socket", env.Socket, "http://d" + path});
}

CommandResult enginePull(const PodmanEnv& env) {
  // With --fail an HTTP error status becomes a non-zero exit, which the callers check. The 60 s
  // limit ends curl before RunCommand's own 120 s would.
  return RunCommand({"curl", "-sS", "--max-time", "60", "--fail", "-X", "POST", "--unix-socket",
                     env.Socket, "http://d/v4.0.0/libpod/images/pull?reference=" + env.ImageRef});
}

TEST(PodmanEnv, EngineStartsEmptyAndPullsTheRegistryImage) {
  QUILLFEN_REQUIRE_PODMAN(env);

  CommandResult ping = engineGet(*env, "/libpod/_ping");
  EXPECT_EQ(ping.Out, "OK") << ping.Err;
  CommandResult list = engineGet(*env, "/v4.0.0/libpod/images/json");
  EXPECT_EQ(list.Out, "[]\n") << list.Err;
  CommandResult catalog = RunCommand({"curl", "-sS", "--max-time", "30", "http://" + env->Registry + "/v2/_catalog"});
  EXPECT_EQ(catalog.Out, "{\"repositories\":[\"quillfen/tiny\"]}\n") << catalog.Err;

  // The recorded id and digest are what the engine reports once pulled.
  CommandResult pull = enginePull(*env);
  ASSERT_EQ(pull.Status, 0) << pull.Out << pull.Err;
  list = engineGet(*env, "/v4.0.0/libpod/images/json");
  EXPECT_NE(list.Out.find("\"Id\":\"" + env->ImageID + "\""), std::string::npos) << list.Out;
  EXPECT_NE(list.Out.find("\"Digest\":\"" + env->ImageDigest + "\""), std::string::npos) << list.Out;

  // The podman command sees the service's storage.
  CommandResult rmi = RunPodman(*env, {"rmi", env->ImageRef});
  ASSERT_EQ(rmi.Status, 0) << rmi.Err;
  EXPECT_EQ(engineGet(*env, "/v4.0.0/libpod/images/json").Out, "[]\n");
}

TEST(PodmanEnv, TwoEnvironmentsAreIndependent) {
  // The shared environment serves only for its skip and failure checks; the test works on two of
  // its own.
  QUILLFEN_REQUIRE_PODMAN(shared);  // skips where the engine cannot run

  char dirA[] = "/tmp/qfpe-XXXXXX", dirB[] = "/tmp/qfpe-XXXXXX";
  ASSERT_NE(mkdtemp(dirA), nullptr);
  ASSERT_NE(mkdtemp(dirB), nullptr);
  // B starts on another thread while A starts here, so the two starts can overlap and would show a
  // clash over ports or files.
  auto startB = std::async(std::launch::async, [&] { return StartPodmanEnv(dirB); });
  PodmanEnv a = StartPodmanEnv(dirA);
  PodmanEnv b = startB.get();
  ASSERT_EQ(a.StartError, "");
  ASSERT_EQ(b.StartError, "");
  EXPECT_NE(a.Registry, b.Registry);

  CommandResult pull = enginePull(a);
  ASSERT_EQ(pull.Status, 0) << pull.Out << pull.Err;
  EXPECT_NE(engineGet(a, "/v4.0.0/libpod/images/json").Out, "[]\n");
  EXPECT_EQ(engineGet(b, "/v4.0.0/libpod/images/json").Out, "[]\n");
  EXPECT_EQ(RunPodman(b, {"images", "-q"}).Out, "");

  // A goes first so that the ping below can show B outliving it.
  StopPodmanEnv(a);
  EXPECT_NE(access(dirA, F_OK), 0) << "stop leaves " << dirA;
  EXPECT_EQ(engineGet(b, "/libpod/_ping").Out, "OK") << "stopping one ended the other";
  StopPodmanEnv(b);
  EXPECT_NE(access(dirB, F_OK), 0) << "stop leaves " << dirB;
}

}  // namespace
}  // namespace quillfen::testenv

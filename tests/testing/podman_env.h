// A real image engine for tests: a Podman REST service on a Unix socket and
// a local registry on 127.0.0.1, started by tests/testing/podman_env.sh under
// a fresh directory in /tmp. The registry holds one tiny image; the engine
// starts with none. One environment per test process, started on first use
// and stopped at process exit (also when the process dies: the script's
// watchdog follows this process).
//
// The namespace is not `testing`, which inside namespace quillfen would hide
// GoogleTest's ::testing.
#pragma once

#include <string>
#include <vector>

namespace quillfen::testenv {

struct PodmanEnv {
  std::string Socket;       // the engine's socket path (no unix:// prefix)
  std::string Registry;     // host:port of the local registry
  std::string ImageRef;     // Registry + "/quillfen/tiny:1": in the registry, not in the engine
  std::string ImageID;      // the engine's "Id" for ImageRef once pulled (64 hex digits)
  std::string ImageDigest;  // its manifest digest, "sha256:..." (the engine's "Digest")
  std::string Dir;          // holds the socket, storage, logs; removed at exit

  // Set only where this platform cannot run the engine (the commands are
  // missing and scripts/deps.sh does not install them here): skip then.
  std::string SkipReason;
  // Set when the engine could run but did not start: the script's output.
  // That is a test failure, never a skip.
  std::string StartError;
};

// SharedPodmanEnv starts the environment on the first call (thread-safe) and
// answers the same record afterwards; never null. Use QUILLFEN_REQUIRE_PODMAN
// in a test body rather than reading SkipReason and StartError by hand.
const PodmanEnv* SharedPodmanEnv();

// StartPodmanEnv starts an environment of the caller's own in `dir` (which
// must not hold one); StopPodmanEnv ends it and removes `dir`. For tests that
// need a second, independent engine.
PodmanEnv StartPodmanEnv(const std::string& dir);
void StopPodmanEnv(const PodmanEnv& env);

struct CommandResult {
  int Status = -1;  // exit status; -1 when it did not start, was killed or timed out
  std::string Out;  // standard output
  std::string Err;  // standard error, plus why Status is -1
};

// RunCommand runs argv[0] from PATH with this process's environment; killed
// after 120 s.
CommandResult RunCommand(const std::vector<std::string>& argv);

// RunPodman runs the podman command against the storage of `env` (the same
// images the service sees), e.g. RunPodman(env, {"tag", env.ImageRef, "x:1"}).
// Killed after 120 s.
CommandResult RunPodman(const PodmanEnv& env, const std::vector<std::string>& args);

}  // namespace quillfen::testenv

// QUILLFEN_REQUIRE_PODMAN(env) declares `const PodmanEnv* env` in a test
// body: skips where the platform cannot run the engine, fails (with the
// script's output) when it could but did not start.
#define QUILLFEN_REQUIRE_PODMAN(env)                                                \
  const ::quillfen::testenv::PodmanEnv* env = ::quillfen::testenv::SharedPodmanEnv(); \
  if (!env->SkipReason.empty()) GTEST_SKIP() << env->SkipReason;                  \
  ASSERT_TRUE(env->StartError.empty()) << env->StartError

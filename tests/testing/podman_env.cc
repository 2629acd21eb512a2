/*
 * Starts and stops the image engine by running a shell script as a child process, and reads the
 * result back from the env file the script leaves in the environment's folder. Script calls and
 * free-standing commands alike go through run, which gathers both outputs under a deadline.
 * SharedPodmanEnv keeps one record for the process and registers an exit hook to stop it, while
 * StartPodmanEnv and StopPodmanEnv leave that pairing to the caller. Failures are reported inside
 * the returned records, so callers must look at SkipReason, StartError or Status before using the
 * rest.
 */
#include "testing/podman_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

namespace quillfen::testenv {
namespace {

constexpr auto startTimeout = std::chrono::seconds(180);
constexpr auto stopTimeout = std::chrono::seconds(60);
constexpr auto commandTimeout = std::chrono::seconds(120);

// Built during static initialization, before a test can register the exit hook, so it is destroyed
// after that hook, which still needs it.
const std::string script = std::string(QUILLFEN_SOURCE_DIR) + "/tests/testing/podman_env.sh";

// run starts argv[0] from PATH with this process's environment and collects
// both outputs; a child still running at the deadline is killed.
CommandResult run(const std::vector<std::string>& argv, std::chrono::seconds timeout) {
  CommandResult r;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    r.Err = std::string("pipe: ") + strerror(errno);
    return r;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    r.Err = std::string("pipe: ") + strerror(errno);
    close(out[0]);
    close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The copies made by dup2 do not carry O_CLOEXEC, so the child keeps them across exec while the
  // original pipe ends close.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the reads below would never see end of file.
  close(out[1]);
  close(err[1]);
  // posix_spawnp returns the error number instead of setting errno. No child exists in this case,
  // so there is nothing to wait for.
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    r.Err = "cannot run " + argv[0] + ": " + strerror(rc);
    return r;
  }

  const auto until = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.Out, &r.Err};
  bool timedOut = false;
  // End of file comes once every holder of a write end has closed it, so a background process that
  // inherits one keeps this loop waiting until the deadline.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts: a closed pipe can report POLLHUP without POLLIN and must still be read
      // to find its end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so -1 retires this stream and also feeds the loop
        // condition.
        fds[i].fd = -1;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0) close(p.fd);
  // The child has not been reaped, so its pid cannot have been reused. The wait below then
  // collects it.
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested first, because a killed child would also count as ended by a signal. Status stays -1 in
  // both cases.
  if (timedOut) {
    r.Err += "\n" + argv[0] + " killed after " + std::to_string(timeout.count()) + " s";
  } else if (WIFEXITED(status)) {
    r.Status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.Err += "\n" + argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
  }
  return r;
}

#ifndef __linux__
bool onPath(const std::string& command) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = dirs.find(':', start);
    // For "/usr/bin:/bin" this gives "/usr/bin", then "/bin" from position 9. On the last entry
    // end is npos, and the huge length makes substr take the rest.
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + command).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

#endif

// Debian is where scripts/deps.sh installs the engine: a missing command there
// is a broken set-up (a failure), elsewhere a platform that cannot run it.
std::string skipReason() {
#ifdef __linux__
  return "";
#else
  for (const char* command : {"podman", "docker-registry"})
    if (!onPath(command))
      return std::string(command) + " is not installed on this platform; the image engine tests need it";
  return "";
#endif
}

// Splits at the first '=', so a value may hold more of them. A repeated key keeps its last value,
// lines without '=' are skipped, and an unreadable file gives an empty map.
std::map<std::string, std::string> readEnvFile(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

PodmanEnv startIn(const std::string& dir) {
  PodmanEnv env;
  env.Dir = dir;
  env.SkipReason = skipReason();
  if (!env.SkipReason.empty()) return env;
  // The script's watchdog stops the environment when this process is gone,
  // however it ends.
  CommandResult r = run({"bash", script, "start", dir, std::to_string(getpid())}, startTimeout);
  if (r.Status != 0) {
    env.StartError = "podman_env.sh start " + dir + " failed (status " + std::to_string(r.Status) +
                     "):\n" + r.Out + r.Err;
    return env;
  }
  auto values = readEnvFile(dir + "/env");
  // A missing key reads as an empty string, which the check below turns into a StartError.
  env.Socket = values["PODMAN_SOCK"];
  env.Registry = values["REGISTRY"];
  env.ImageRef = values["IMAGE_REF"];
  env.ImageID = values["IMAGE_ID"];
  env.ImageDigest = values["IMAGE_DIGEST"];
  if (env.Socket.empty() || env.Registry.empty() || env.ImageRef.empty() || env.ImageID.empty())
    env.StartError = "podman_env.sh start " + dir + " wrote an incomplete " + dir + "/env";
  return env;
}

// Written once before the exit hook is registered and never freed, so the
// hook never reads a destroyed object.
const PodmanEnv* shared = nullptr;
pid_t sharedOwner = 0;

void stopShared() {
  // A forked child (a death test) exits through here too: the environment
  // belongs to the process that started it.
  if (shared != nullptr && getpid() == sharedOwner) StopPodmanEnv(*shared);
}

}  // namespace

PodmanEnv StartPodmanEnv(const std::string& dir) { return startIn(dir); }

void StopPodmanEnv(const PodmanEnv& env) {
  // Dir is set before the script is started, so a failed start is still cleaned up through here.
  // It is empty when mkdtemp failed and nothing was started.
  if (env.Dir.empty()) return;
  (void)run({"bash", script, "stop", env.Dir}, stopTimeout);
}

const PodmanEnv* SharedPodmanEnv() {
  static std::once_flag once;
  // Concurrent callers block here until the start is over. A failed start is kept and answered
  // again, not retried.
  std::call_once(once, [] {
    // Short: the socket path must fit in sun_path (104 bytes on FreeBSD).
    char dir[] = "/tmp/qfpe-XXXXXX";
    auto* env = new PodmanEnv;
    if (mkdtemp(dir) == nullptr) {
      env->StartError = std::string("mkdtemp /tmp/qfpe-XXXXXX: ") + strerror(errno);
    } else {
      *env = startIn(dir);
    }
    shared = env;
    sharedOwner = getpid();
    std::atexit(stopShared);
  });
  return shared;
}

CommandResult RunCommand(const std::vector<std::string>& argv) {
  return run(argv, commandTimeout);
}

CommandResult RunPodman(const PodmanEnv& env, const std::vector<std::string>& args) {
  // The arguments follow the folder: {"images", "-q"} runs the script with podman, env.Dir,
  // images, -q.
  std::vector<std::string> argv{"bash", script, "podman", env.Dir};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, commandTimeout);
}

}  // namespace quillfen::testenv

/*
 * Runs the agent binary as a child and collects its standard output and error through two pipes.
 * The constructor spawns it, and pump is the one place that reads, called in a loop by WaitForErr
 * and Wait, so output gathers only while one of these runs. Wait reaps the child and clears pid_,
 * after which no signal can be sent; the destructor kills a child that was not waited for.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillfen::cmdtest {
namespace {

// The pointers borrow from items, which must outlive their use; the final null marks the end of
// the array for posix_spawn.
std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

AgentProcess::AgentProcess(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  int out[2], err[2];
  // Close-on-exec keeps the pipes' original descriptors out of the child. The copies made by dup2
  // lack that flag, so its standard output and error survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> argv{"quillfen-oci"};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, QUILLFEN_OCI_BINARY, &actions, nullptr, cStrings(argv).data(),
                             cStrings(env).data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the pipes would never report end of file and Wait
  // would run to its deadline.
  close(out[1]);
  close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << QUILLFEN_OCI_BINARY << ": " << strerror(rc);
    return;
  }
  pid_ = pid;
}

AgentProcess::~AgentProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
}

// Returns false only once both pipes are closed; a wait that times out still returns true, so
// callers keep their own deadline.
bool AgentProcess::pump(std::chrono::milliseconds wait) {
  // A closed stream has descriptor -1, which poll skips, leaving its revents at 0.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  std::string* sinks[2] = {&out_, &err_};
  int* owners[2] = {&outFd_, &errFd_};
  int open = 0;
  for (pollfd& p : fds) open += p.fd >= 0 ? 1 : 0;
  if (open == 0) return false;
  if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || fds[i].revents == 0) continue;
    char buf[4096];
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    // At hang-up, read still hands out what is left in the pipe before it returns 0, so the last
    // output is kept before the descriptor is closed.
    if (n > 0) {
      sinks[i]->append(buf, static_cast<size_t>(n));
    } else {
      close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return true;
}

bool AgentProcess::WaitForErr(const std::string& text, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= until) return false;
    if (!pump(std::chrono::milliseconds(50))) return false;
  }
  return true;
}

void AgentProcess::Signal(int sig) {
  ASSERT_GT(pid_, 0);
  kill(pid_, sig);
}

Ended AgentProcess::Wait(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // The pipes are drained before waitpid, as a child blocked on a full pipe would never exit.
  while (pump(std::chrono::milliseconds(50))) {
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "agent still running after " << deadline.count() << " ms; killed";
      kill(pid_, SIGKILL);
      break;
    }
  }
  Ended e;
  int status = 0;
  if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
    if (WIFEXITED(status)) e.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) e.signal = WTERMSIG(status);
  }
  pid_ = -1;
  e.out = out_;
  e.err = err_;
  return e;
}

Ended RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  AgentProcess p(args, env);
  return p.Wait();
}

}  // namespace quillfen::cmdtest

// AgentProcess starts the built agent with exactly the arguments and
// environment a test gives it, and collects its output and how it ended.
// Every wait is bounded: a process that outlives its deadline is killed and
// the test fails.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quillfen::cmdtest {

struct Ended {
  int exitCode = -1;  // set when the process exited
  int signal = 0;     // set when a signal ended it
  std::string out, err;
};

class AgentProcess {
 public:
  // Start runs the binary with argv[0] "quillfen-oci" and `env` as its whole
  // environment.
  AgentProcess(const std::vector<std::string>& args, const std::vector<std::string>& env);
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;
  ~AgentProcess();  // kills a process still running

  // WaitForErr reads standard error until it contains `text`; false when the
  // process ended or the deadline passed first.
  bool WaitForErr(const std::string& text,
                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void Signal(int sig);
  // Wait collects the rest of the output and the end; kills after the deadline.
  Ended Wait(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  const std::string& Err() const { return err_; }

 private:
  // pump reads what is available within `wait`; false once both pipes closed.
  bool pump(std::chrono::milliseconds wait);

  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
};

// Run starts the agent and waits for it to end.
Ended RunAgent(const std::vector<std::string>& args, const std::vector<std::string>& env);

}  // namespace quillfen::cmdtest

// The audit trail of the real agent under SIGKILL: clients make audited tool
// calls while the process is killed at random moments, again and again. After
// each kill the trail must hold every call that was answered, every complete
// line must verify with quillfen-audit, and the agent must start again on it,
// refusing only when the kill tore the last line in two.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "agent_process.h"
#include "testing/tempdir.h"

namespace quillfen::cmdtest {
namespace {

const std::string auditBinary = QUILLFEN_BINARY_DIR "/cmd/quillfen-audit/quillfen-audit";
constexpr const char* token = "crash-test-token-0123456789";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// verifyTrail runs `quillfen-audit verify PATH`: its exit status and output.
std::pair<int, std::string> verifyTrail(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) return {-1, "pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string a0 = "quillfen-audit", a1 = "verify", a2 = path;
  char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, auditBinary.c_str(), &actions, nullptr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  if (rc != 0) return {-1, "cannot start " + auditBinary + ": " + strerror(rc)};
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// mcpClient speaks just enough Streamable HTTP for tool calls: one keep-alive
// connection and one session. Every read and write is bounded by a timeout;
// any failure (the agent was killed) ends the client.
class mcpClient {
 public:
  explicit mcpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    auto init = post(R"({"jsonrpc":"2.0","id":1,"method":"initialize",)"
                     R"("params":{"protocolVersion":"2025-06-18"}})");
    if (init && init->status == 200) session_ = init->session;
  }
  ~mcpClient() { close(fd_); }
  bool Ready() const { return !session_.empty(); }

  // Call answers whether the call got a whole JSON-RPC answer.
  bool Call(const std::string& tool, const std::string& args) {
    std::string body = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":")" +
                       tool + "\"" + (args.empty() ? "" : ",\"arguments\":" + args) + "}}";
    auto answer = post(body);
    return answer && answer->status == 200 &&
           answer->body.find("\"jsonrpc\"") != std::string::npos;
  }

 private:
  struct reply {
    int status = 0;
    std::string session, body;
  };

  std::optional<reply> post(const std::string& body) {
    std::string req = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                      std::string(token) +
                      "\r\nAccept: application/json, text/event-stream\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
    if (!session_.empty())
      req += "Mcp-Session-Id: " + session_ + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
    req += "\r\n" + body;
    for (std::string_view rest = req; !rest.empty();) {
      const ssize_t n = send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return std::nullopt;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    size_t headEnd;
    while ((headEnd = pending_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    const std::string head = pending_.substr(0, headEnd);
    pending_.erase(0, headEnd + 4);
    static const std::regex status(R"(^HTTP/1\.1 (\d{3}))");
    static const std::regex length(R"(\r\ncontent-length: *(\d+))", std::regex::icase);
    static const std::regex session(R"(\r\nmcp-session-id: *([^\r]+))", std::regex::icase);
    std::smatch m;
    if (!std::regex_search(head, m, status)) return std::nullopt;
    reply r{std::stoi(m[1])};
    if (!std::regex_search(head, m, length)) return std::nullopt;
    const size_t size = std::stoul(m[1]);
    if (std::regex_search(head, m, session)) r.session = m[1];
    while (pending_.size() < size)
      if (!fill()) return std::nullopt;
    r.body = pending_.substr(0, size);
    pending_.erase(0, size);
    return r;
  }

  bool fill() {
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string session_, pending_;
};

class AuditTrail : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.Write("agent.json", R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":")" + trail_ +
                                 R"(","auditArgumentsFor":["agent.ping","agent.health"]}})");
    ASSERT_TRUE(std::filesystem::exists(auditBinary)) << auditBinary << " is not built";
  }

  std::unique_ptr<AgentProcess> start() {
    return std::make_unique<AgentProcess>(std::vector<std::string>{"-config", config_},
                                          std::vector<std::string>{std::string("QUILLFEN_DEV_TOKEN=") + token});
  }

  // portOf waits for the listening line and reads the bound port; 0 when the
  // agent never got there.
  static int portOf(AgentProcess& agent) {
    if (!agent.WaitForErr(" [http]")) return 0;
    static const std::regex listening(R"(mcp: listening on 127\.0\.0\.1:(\d+) \[http\])");
    std::smatch m;
    return std::regex_search(agent.Err(), m, listening) ? std::stoi(m[1]) : 0;
  }

  testenv::TempDir tmp_{"quillfen-audit-crash"};
  const std::string dir_ = tmp_.Str();
  const std::string trail_ = dir_ + "/log/audit.jsonl";
  const std::string config_ = dir_ + "/agent.json";
};

TEST_F(AuditTrail, SurvivesSIGKILLAtRandomMoments) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Opted-in values make lines of tens of kilobytes, and unknown tools with
  // long names lines of hundreds: a kill in the middle of writing one can
  // leave it cut short.
  const std::string bigArgs = R"({"blob":")" + std::string(60000, 'b') + R"("})";
  const std::string longName = "no.such." + std::string(300000, 'n');

  constexpr int rounds = 25;
  long answered = 0, sent = 0;
  int torn = 0;
  auto agent = start();
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int port = portOf(*agent);
    ASSERT_NE(port, 0) << agent->Err();

    std::atomic<long> roundAnswered{0}, roundSent{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; ++c)
      clients.emplace_back([&, c] {
        mcpClient client(port);
        if (!client.Ready()) return;
        for (int i = 0;; ++i) {
          const int kind = (c + i) % 4;
          const std::string tool = kind == 0   ? "agent.ping"
                                   : kind == 1 ? "agent.health"
                                   : kind == 2 ? "agent.identity"
                                               : longName;
          const std::string args = kind == 0   ? bigArgs
                                   : kind == 1 ? R"({"probe":true,"password":"x"})"
                                   : kind == 2 ? ""
                                               : "{}";
          ++roundSent;
          if (!client.Call(tool, args)) return;
          ++roundAnswered;
        }
      });
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(rng)));
    agent->Signal(SIGKILL);
    const Ended killed = agent->Wait();
    for (auto& t : clients) t.join();
    EXPECT_EQ(killed.signal, SIGKILL) << killed.err;
    EXPECT_EQ(killed.err.find("AUDIT WRITE FAILED"), std::string::npos) << killed.err;
    answered += roundAnswered;
    sent += roundSent;

    const std::string content = readFile(trail_);
    const size_t complete = content.empty() ? 0 : content.rfind('\n') + 1;
    const long lines = std::count(content.begin(), content.begin() + complete, '\n');
    // Each call is on disk before it is answered, and no call is recorded twice.
    EXPECT_LE(answered, lines);
    EXPECT_LE(lines, sent);

    agent = start();
    const auto [status, report] = verifyTrail(trail_);
    if (complete == content.size()) {
      EXPECT_EQ(status, 0) << report;
      EXPECT_EQ(report, "ok: " + std::to_string(lines) + (lines == 1 ? " entry\n" : " entries\n"));
      continue;
    }
    // The kill cut the newest line: it is refused, every line before it holds.
    ++torn;
    EXPECT_EQ(status, 1) << report;
    EXPECT_NE(report.find("broken: line " + std::to_string(lines + 1)), std::string::npos) << report;
    EXPECT_NE(report.find("; " + std::to_string(lines) + " entr"), std::string::npos) << report;
    const Ended refused = agent->Wait();
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find("audit trail " + trail_ + ": audit: last entry in " + trail_ +
                               " is unreadable: "),
              std::string::npos)
        << refused.err;
    // What an operator does: cut the partial line away, then start again.
    std::filesystem::resize_file(trail_, complete);
    agent = start();
  }
  ASSERT_NE(portOf(*agent), 0) << agent->Err();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().exitCode, 0);
  EXPECT_GT(answered, 0);
  // The shared token has no identifier part, so callers are named by its
  // fingerprint, and by their address without the port.
  std::istringstream trail(readFile(trail_));
  const std::regex actor(
      R"(,"actor":\{"apiKeyId":"fp:[0-9a-f]{12}","serviceName":"bearer-token","sourceIp":"127\.0\.0\.1"\},)");
  for (std::string line; std::getline(trail, line);)
    ASSERT_TRUE(std::regex_search(line.substr(0, 300), actor)) << line.substr(0, 300);
  RecordProperty("answered", std::to_string(answered));
  RecordProperty("torn", std::to_string(torn));
}

TEST_F(AuditTrail, StartUpNamesTheTrailOrSaysWhyNot) {
  auto agent = start();
  ASSERT_TRUE(agent->WaitForErr(" [http]")) << agent->Err();
  EXPECT_NE(agent->Err().find("agentsvc: audit trail " + trail_ +
                              " (full arguments for [agent.ping agent.health])\n"),
            std::string::npos)
      << agent->Err();
  // The trail is locked while the agent runs: a second one is refused.
  const Ended second = RunAgent({"-config", config_}, {std::string("QUILLFEN_DEV_TOKEN=") + token});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("audit trail " + trail_ + ": audit: " + trail_ +
                            " is already open by another process: "),
            std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find(R"( (set mcp.auditTrail to "off" to run without one))"),
            std::string::npos)
      << second.err;
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait().exitCode, 0);

  // A key of the wrong size is never replaced.
  std::ofstream(trail_ + ".key", std::ios::trunc) << std::string(31, 'k');
  const Ended badKey = RunAgent({"-config", config_}, {std::string("QUILLFEN_DEV_TOKEN=") + token});
  EXPECT_EQ(badKey.exitCode, 1);
  EXPECT_NE(badKey.err.find(" audit trail " + trail_ + ": audit: " + trail_ +
                            ".key is 31 bytes, expected 32; refusing to rekey the trail (set "
                            "mcp.auditTrail to \"off\" to run without one)\n"),
            std::string::npos)
      << badKey.err;
  EXPECT_EQ(readFile(trail_ + ".key"), std::string(31, 'k'));
}

}  // namespace
}  // namespace quillfen::cmdtest

// The agent binary while it serves: the start-up lines in their order, an
// orderly exit on one signal even with an event stream open, termination on
// a second signal, and a server that cannot start ending the process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent_process.h"
#include "testing/tempdir.h"

namespace quillfen::cmdtest {
namespace {

const std::string listeningLine = "mcp: listening on 127.0.0.1:";

// tcpListener holds a loopback port open for the life of the test.
struct tcpListener {
  int fd = -1;
  int port = 0;
  tcpListener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot hold a loopback port";
      return;
    }
    port = ntohs(a.sin_port);
  }
  ~tcpListener() {
    if (fd >= 0) close(fd);
  }
};

// openEventStream connects to the agent's legacy event stream and reads until
// the first event arrived; it answers the connected socket, or -1.
int openEventStream(int port, const std::string& token) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  timeval timeout{.tv_sec = 5, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::string req = "GET /mcp/sse HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n"
                          "Authorization: Bearer " + token + "\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return close(fd), -1;
  std::string got;
  char buf[1024];
  while (got.find("event: endpoint") == std::string::npos) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return close(fd), -1;
    got.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

class Serving : public ::testing::Test {
 protected:
  // config writes a configuration whose audit trail lives in the test's folder.
  std::string config(const std::string& listen, const std::string& more = "") {
    return tmp_.Write("agent.json", R"({"mcp":{"listen":")" + listen + R"(","auditTrail":")" +
                                        dir_ + R"(/audit.jsonl")" + more + "}}");
  }

  // boundPort reads the port from the listening line.
  static int boundPort(const std::string& err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex(listeningLine + R"((\d+) )"))) return 0;
    return std::stoi(m[1].str());
  }

  testenv::TempDir tmp_{"quillfen-serve"};
  const std::string dir_ = tmp_.Str();
};

TEST_F(Serving, StartUpLinesThenOneSignalEndsInOrder) {
  AgentProcess agent({"-config", config("127.0.0.1:0")}, {"QUILLFEN_DEV_TOKEN=tok"});
  ASSERT_TRUE(agent.WaitForErr(listeningLine)) << agent.Err();
  const int port = boundPort(agent.Err());
  ASSERT_GT(port, 0) << agent.Err();
  // An open event stream must not hold the shutdown up.
  const int stream = openEventStream(port, "tok");
  EXPECT_GE(stream, 0);

  agent.Signal(SIGTERM);
  const Ended e = agent.Wait();
  if (stream >= 0) close(stream);
  EXPECT_EQ(e.exitCode, 0) << e.err;
  EXPECT_EQ(e.signal, 0);

  // Each line once, in start-up order, and the shutdown names the agent the
  // start-up line announced.
  const std::regex agentLine(
      R"(agentsvc: systemId=(\S+) agentId=(\S+) host=\S* service=oci listen=127\.0\.0\.1:0 )"
      R"(endpoint=http://127\.0\.0\.1:0/mcp/sse\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(e.err, m, agentLine)) << e.err;
  const std::string systemID = m[1].str(), agentID = m[2].str();
  EXPECT_TRUE(agentID.starts_with(systemID + "/oci/")) << agentID;
  const std::string ordered[] = {
      "agentsvc: using DevToken (not for production)\n",
      "agentsvc: audit trail " + dir_ + "/audit.jsonl (full arguments for [])\n",
      "agentsvc: systemId=" + systemID + " agentId=" + agentID,
      listeningLine + std::to_string(port) +
          " [http] (streamable=/mcp stateless=2026-07-28 "
          "sessions=2025-11-25,2025-06-18,2025-03-26,2024-11-05, "
          "legacy-sse=/mcp/sse sessions=2024-11-05)\n",
      "agentsvc: signal, shutting down agentId=" + agentID + "\n",
  };
  size_t at = 0;
  for (const std::string& line : ordered) {
    const size_t found = e.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << e.err;
    EXPECT_EQ(e.err.find(line, found + 1), std::string::npos) << "twice: " << line;
    at = found + line.size();
  }
  EXPECT_EQ(e.err.find("second signal"), std::string::npos) << e.err;
}

TEST_F(Serving, TwoSignalsWhileServingTerminateBySIGTERM) {
  AgentProcess agent({"-config", config("127.0.0.1:0")}, {"QUILLFEN_AGENT_TOKEN=tok"});
  ASSERT_TRUE(agent.WaitForErr(listeningLine)) << agent.Err();
  agent.Signal(SIGTERM);
  agent.Signal(SIGINT);
  const Ended e = agent.Wait();
  EXPECT_EQ(e.signal, SIGTERM) << "exit " << e.exitCode << "\n" << e.err;
  EXPECT_NE(e.err.find("agentsvc: second signal, terminating immediately\n"), std::string::npos)
      << e.err;
}

TEST_F(Serving, DisabledStreamEndpointIsNotRouted) {
  AgentProcess agent({"-config", config("127.0.0.1:0", R"(,"path":"/mcp")")},
                     {"QUILLFEN_AGENT_TOKEN=tok"});
  ASSERT_TRUE(agent.WaitForErr(listeningLine)) << agent.Err();
  agent.Signal(SIGINT);
  const Ended e = agent.Wait();
  EXPECT_EQ(e.exitCode, 0) << e.err;
  EXPECT_NE(e.err.find("(streamable=DISABLED, legacy-sse=/mcp sessions=2024-11-05)"),
            std::string::npos)
      << e.err;
}

TEST_F(Serving, ServerThatCannotListenEndsTheProcess) {
  tcpListener busy;
  ASSERT_GT(busy.port, 0);
  const std::string addr = "127.0.0.1:" + std::to_string(busy.port);
  const Ended e = RunAgent({"-config", config(addr)}, {"QUILLFEN_AGENT_TOKEN=tok"});
  EXPECT_EQ(e.exitCode, 1) << e.err;
  // The server's own error, as the last line.
  const std::string want = " mcp: listen tcp " + addr + ": ";
  const size_t last = e.err.rfind('\n', e.err.size() - 2);
  ASSERT_NE(last, std::string::npos) << e.err;
  EXPECT_NE(e.err.find(want, last), std::string::npos) << e.err;
  EXPECT_EQ(e.err.find("shutting down"), std::string::npos) << e.err;
}

}  // namespace
}  // namespace quillfen::cmdtest

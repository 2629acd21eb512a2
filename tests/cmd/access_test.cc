// What a client can reach on the built binary: in read-only mode only the
// tools that leave the host as it is, and with a client CA only callers with
// a certificate from that CA, each recorded in the audit trail as its
// certificate.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "agent_process.h"
#include "testing/live_server.h"
#include "testing/service_tools.h"
#include "testing/tempdir.h"
#include "testing/test_certs.h"
#include "testing/tls_client.h"

namespace quillfen::cmdtest {
namespace {

using mcp::testing::Post;
using mcp::testing::Reply;
using mcp::testing::rpc;
using mcp::testing::TestToken;

const std::string devToken = "QUILLFEN_DEV_TOKEN=" + std::string(TestToken);
const std::string initialize = rpc(1, "initialize", R"({"protocolVersion":"2025-06-18"})");

// boundPort waits for the listening line and answers its port ("" when the
// agent never got there).
std::string boundPort(AgentProcess& agent) {
  // The configurations here ask for port 0, which lets the system pick a free port, so the agent's
  // own output is the only place to learn the number.
  if (!agent.WaitForErr("] (streamable=")) return "";
  std::smatch m;
  const std::string err = agent.Err();
  if (!std::regex_search(err, m, std::regex(R"(mcp: listening on 127\.0\.0\.1:(\d+) )"))) return "";
  return m[1].str();
}

// Needs the reply to initialize, since the session id is taken from its headers. Later requests
// repeat both headers, which lets them belong to one session even when each uses its own
// connection.
std::vector<std::string> sessionHeaders(const Reply& init) {
  return {"Mcp-Session-Id: " + init.Header("Mcp-Session-Id"), "MCP-Protocol-Version: 2025-06-18"};
}

// The name is pasted into the JSON as it stands, so it must hold no quote or backslash.
std::string callTool(int id, const std::string& name) {
  return rpc(id, "tools/call", R"({"name":")" + name + R"(","arguments":{}})");
}

// plainRoundtrip sends one request on a fresh loopback connection.
std::optional<Reply> plainRoundtrip(const std::string& port, const std::string& request) {
  mcp::testing::Wire w("127.0.0.1:" + port);
  if (!w.Send(request)) return std::nullopt;
  return w.ReadReply();
}

TEST(ReadOnlyMode, OffersOnlyToolsThatLeaveTheHostAsItIs) {
  testenv::TempDir tmp("quillfen-ro");
  const std::string cfg = tmp.Write(
      "agent.json", R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":"off","readOnly":true}})");
  std::set<std::string> looking, changing;
  for (const auto& [name, hints] : testenv::ServiceTools)
    (hints.readOnly ? looking : changing).insert(name);
  AgentProcess agent({"-config", cfg}, {devToken});
  const std::string port = boundPort(agent);
  ASSERT_NE(port, "") << agent.Err();
  EXPECT_NE(agent.Err().find("agentsvc: read-only mode: " + std::to_string(changing.size()) +
                             " tools that change the host are not offered\n"),
            std::string::npos)
      << agent.Err();

  auto init = plainRoundtrip(port, Post("/mcp", initialize));
  ASSERT_TRUE(init && init->status == 200);
  const auto session = sessionHeaders(*init);
  auto list = plainRoundtrip(port, Post("/mcp", rpc(2, "tools/list"), session));
  ASSERT_TRUE(list && list->status == 200);
  std::set<std::string> names;
  for (int i = 0; !list->Str("/result/tools/" + std::to_string(i) + "/name").empty(); ++i)
    names.insert(list->Str("/result/tools/" + std::to_string(i) + "/name"));
  EXPECT_EQ(names, looking) << list->body;

  // A withheld tool is answered exactly as one that never existed.
  auto unknown = plainRoundtrip(port, Post("/mcp", callTool(3, "no.such.tool"), session));
  ASSERT_TRUE(unknown.has_value());
  ASSERT_FALSE(changing.empty());
  for (const std::string& tool : changing) {
    SCOPED_TRACE(tool);
    auto called = plainRoundtrip(port, Post("/mcp", callTool(3, tool), session));
    ASSERT_TRUE(called.has_value());
    EXPECT_EQ(called->status, unknown->status);
    EXPECT_EQ(called->At("/error/code"), unknown->At("/error/code"));
    EXPECT_EQ(called->Str("/error/message"), "Unknown tool: " + tool) << called->body;
  }
  EXPECT_EQ(unknown->Str("/error/message"), "Unknown tool: no.such.tool");

  // The documents advertise only what is still offered: every offered tool
  // that acts rather than describes the agent or checks before acting.
  std::set<std::string> served = looking;
  for (const char* describing : {"agent.identity", "agent.register", "container.preflight"})
    served.erase(describing);
  for (const auto& [tool, pointer] : {std::pair{std::string("agent.identity"), "/capabilities"},
                                      std::pair{std::string("agent.register"),
                                                "/identity/capabilities"}}) {
    SCOPED_TRACE(tool);
    auto called = plainRoundtrip(port, Post("/mcp", callTool(4, tool), session));
    ASSERT_TRUE(called && called->status == 200);
    Reply doc;
    doc.body = called->Str("/result/content/0/text");
    std::set<std::string> capabilities;
    for (int i = 0; !doc.Str(std::string(pointer) + "/" + std::to_string(i)).empty(); ++i)
      capabilities.insert(doc.Str(std::string(pointer) + "/" + std::to_string(i)));
    EXPECT_EQ(capabilities, served) << doc.body;
  }

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().exitCode, 0);
}

// fingerprint is the SHA-256 of a certificate's DER form, as the agent
// names a certificate holder.
std::string fingerprint(const std::string& pem) {
  // The path is put in single quotes for the shell and so must not contain one itself.
  FILE* p = popen(("openssl x509 -in '" + pem + "' -outform DER | sha256sum").c_str(), "r");
  if (p == nullptr) return {};
  // sha256sum prints 64 hex digits followed by a file name; reading 64 bytes keeps just the
  // digits, and the 65th byte stays zero.
  char buf[65] = {};
  const size_t n = std::fread(buf, 1, 64, p);
  pclose(p);
  return std::string(buf, n);
}

// Runs one accepted caller and two refused ones against the same agent, stops it, and only then
// reads the audit trail to see who was recorded.
TEST(ClientCertificates, OnlyTheConfiguredCAsCertificatesAreServed) {
  const auto& certs = testcerts::Get();
  testenv::TempDir tmp("quillfen-mtls");
  const std::string trail = tmp.Str() + "/audit.jsonl";
  // The trail's path goes into the JSON without escaping, which works as long as the temporary
  // directory's name has no quote or backslash.
  const std::string cfg = tmp.Write(
      "agent.json", R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":")" + trail + R"("}})");
  AgentProcess agent({"-config", cfg},
                     {devToken, "QUILLFEN_TLS_CERT=" + certs.serverCert,
                      "QUILLFEN_TLS_KEY=" + certs.serverKey,
                      "QUILLFEN_TLS_CLIENT_CA=" + certs.caCert});
  const std::string port = boundPort(agent);
  ASSERT_NE(port, "") << agent.Err();
  const std::string addr = "127.0.0.1:" + port;

  {
    mcp::testing::TLSConn conn(addr, certs.caCert,
                               {.certFile = certs.clientCert, .keyFile = certs.clientKey});
    ASSERT_TRUE(conn.Connected()) << conn.Error();
    auto init = conn.Roundtrip(Post("/mcp", initialize));
    ASSERT_TRUE(init && init->status == 200) << conn.Error();
    // This call uses the connection that initialize was sent on, so the certificate shown in the
    // handshake covers both requests.
    auto called = conn.Roundtrip(Post("/mcp", callTool(2, "agent.ping"), sessionHeaders(*init)));
    ASSERT_TRUE(called && called->status == 200) << conn.Error();
    // A tool that fails can still answer with status 200, so success is shown by the absence of
    // isError together with the pong text.
    EXPECT_EQ(called->At("/result/isError"), "") << called->body;
    EXPECT_NE(called->Str("/result/content/0/text").find(R"("pong":true)"), std::string::npos)
        << called->body;
  }

  struct Refused {
    std::string name, certFile, keyFile;
  };
  const Refused refused[] = {
      {"another CA's certificate", certs.strangerCert, certs.strangerKey},
      {"no certificate", "", ""},
  };
  // Both callers trust the right CA for the server, so what sets them apart from the accepted one
  // is the client certificate alone. Empty file names stand for a client that presents none.
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    mcp::testing::TLSConn conn(addr, certs.caCert, {.certFile = r.certFile, .keyFile = r.keyFile});
    // With TLS 1.3 the refusal may only arrive at the first read.
    const auto reply = conn.Connected() ? conn.Roundtrip(Post("/mcp", initialize)) : std::nullopt;
    // The streamed body is evaluated only when the check fails, which is when reply holds a value,
    // so an empty reply is not dereferenced.
    EXPECT_FALSE(reply.has_value()) << reply->body;
    EXPECT_NE(conn.Error(), "");
  }

  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait().exitCode, 0);

  // The agent has exited by now, so no line can still be on its way to the file.
  std::ifstream in(trail);
  std::stringstream lines;
  lines << in.rdbuf();
  const std::string line = lines.str();
  // The fragment is matched as raw text, so the order of the fields counts: the fingerprint of the
  // client certificate first, then the service name.
  const std::string actor = R"("actor":{"apiKeyId":")" + fingerprint(certs.clientCert) +
                            R"(","serviceName":"agent-7",)";
  EXPECT_NE(line.find(actor), std::string::npos) << line;
  EXPECT_NE(line.find(R"("action":"agent.ping")"), std::string::npos) << line;
  // One line in total means that only the tool call was recorded; initialize and the two refused
  // callers left nothing.
  EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
}

// The agent answers for its loopback names, the configured hosts and the
// host of the endpoint it advertises; any other Host is refused with 421,
// the health check included, before the token is looked at.
TEST(HostRule, TheAgentAnswersForItsOwnNamesOnly) {
  testenv::TempDir tmp("quillfen-hosts");
  const std::string cfg = tmp.Write(
      "agent.json",
      R"({"mcp":{"listen":"127.0.0.1:0","auditTrail":"off","allowedHosts":["proxy.example"],)"
      R"("endpoint":"https://agent.example.org/mcp/sse"}})");
  AgentProcess agent({"-config", cfg}, {devToken});
  const std::string port = boundPort(agent);
  ASSERT_NE(port, "") << agent.Err();
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200}, {"localhost", 200},        {"[::1]:" + port, 200},
      {"proxy.example", 200},     {"agent.example.org", 200}, {"evil.example", 421},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    for (const std::string& request :
         {"GET /healthz HTTP/1.1\r\nHost: " + c.host + "\r\n\r\n",
          "POST /mcp HTTP/1.1\r\nHost: " + c.host + "\r\nAuthorization: Bearer " +
              std::string(TestToken) + "\r\nContent-Length: " +
              std::to_string(initialize.size()) + "\r\n\r\n" + initialize}) {
      auto r = plainRoundtrip(port, request);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status) << r->body;
    }
  }
}

}  // namespace
}  // namespace quillfen::cmdtest

// The agent binary and the network: it refuses plain HTTP off loopback with
// the long explanation and exit status 1, and with a certificate and key from
// the environment it serves HTTPS that curl reaches with the bearer token.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "agent_process.h"
#include "testing/tempdir.h"
#include "testing/test_certs.h"

namespace quillfen::cmdtest {
namespace {

// Follows the listen address in the refusal and ends at its last newline. The test compares
// through the end of stderr, so a log line after the explanation would fail it.
const std::string refusalTail =
    " without TLS.\n"
    "  This address is reachable from the network, and authentication is a bearer\n"
    "  token sent in a header -- without TLS every request puts that credential on\n"
    "  the wire in cleartext, and these agents can act on the host.\n"
    "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
    "  key so the listener is HTTPS. There is deliberately no option to do neither.\n";

class ListenPolicy : public ::testing::Test {
 protected:
  // `more` is pasted unescaped after the auditTrail value, still inside the mcp object, so a
  // non-empty one must begin with a comma, as `,"tlsKey":"key.pem"` does.
  std::string config(const std::string& listen, const std::string& more = "") {
    return tmp_.Write("agent.json", R"({"mcp":{"listen":")" + listen + R"(","auditTrail":")" +
                                        dir_ + R"(/audit.jsonl")" + more + "}}");
  }

  // Must stay declared before dir_, which is initialised from it.
  testenv::TempDir tmp_{"quillfen-listen"};
  const std::string dir_ = tmp_.Str();
};

// curl runs curl with `args` and answers what it printed (status code last).
std::string curl(const std::string& args) {
  // A shell parses `args`, so JSON bodies and header values need their own single quotes. The 10 s
  // limit keeps a hung server from blocking the test.
  FILE* p = popen(("curl -s -m 10 " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // curl's exit status is dropped; a failed exchange shows in the output, where -w prints 000 as
  // the status.
  pclose(p);
  return out;
}

TEST_F(ListenPolicy, PlainHTTPOffLoopbackIsRefused) {
  struct Case {
    std::string listen, more, want;
  };
  // Three spellings of a wildcard address give the same refusal. The last case sets a key without
  // a certificate, which is reported as an incomplete pair instead.
  const Case cases[] = {
      {"0.0.0.0:0", "", "mcp: refusing to listen on 0.0.0.0:0" + refusalTail},
      {"[::]:0", "", "mcp: refusing to listen on [::]:0" + refusalTail},
      {":0", "", "mcp: refusing to listen on :0" + refusalTail},
      {"0.0.0.0:0", R"(,"tlsKey":"key.pem")",
       "mcp: listening on 0.0.0.0:0 needs BOTH a certificate and a key; only one was given\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen + c.more);
    const Ended e = RunAgent({"-config", config(c.listen, c.more)}, {"QUILLFEN_DEV_TOKEN=t"});
    EXPECT_EQ(e.exitCode, 1) << e.err;
    // one log entry, continued on the lines of the explanation
    const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    // The first 30 characters are enough to locate the message: the 27 of "mcp: refusing to listen
    // on " and three of the address. Comparing the rest separately lets a failure show the
    // differing text.
    const size_t at = e.err.rfind(c.want.substr(0, 30));
    ASSERT_NE(at, std::string::npos) << e.err;
    EXPECT_EQ(e.err.substr(at), c.want);
    // The stamp "YYYY/MM/DD hh:mm:ss " is 10 + 1 + 8 + 1 = 20 characters, and without this check
    // `at - 20` could wrap around.
    ASSERT_GE(at, 20u);
    EXPECT_TRUE(std::regex_match(e.err.substr(at - 20, 20), stamped)) << e.err;
    // A refused address must not be announced as listening. The incomplete-pair message itself
    // starts with these words, so there the first match has to be the message found above.
    EXPECT_EQ(e.err.find("mcp: listening on 0"), c.more.empty() ? std::string::npos : at);
  }
}

TEST_F(ListenPolicy, ServesHTTPSWithTheEnvironmentsCertificate) {
  const auto& certs = testcerts::Get();
  const std::string token = "quillfen_cmd.s3cret";
  AgentProcess agent({"-config", config("127.0.0.1:0")},
                     {"QUILLFEN_DEV_TOKEN=" + token, "QUILLFEN_TLS_CERT=" + certs.serverCert,
                      "QUILLFEN_TLS_KEY=" + certs.serverKey});
  // This text comes after the port and the scheme in the listening line, so both can be read from
  // stderr once it has appeared.
  ASSERT_TRUE(agent.WaitForErr("] (streamable=")) << agent.Err();
  std::smatch m;
  const std::string err = agent.Err();
  ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(mcp: listening on 127\.0\.0\.1:(\d+) \[https\])")))
      << err;
  const std::string base = "https://localhost:" + m[1].str();
  // The URL says localhost so that curl checks the certificate against that name, while --resolve
  // pins the connection to 127.0.0.1. The -w format adds a space and the status after the body.
  const std::string tls = "--cacert '" + certs.caCert + "' --resolve localhost:" + m[1].str() +
                          ":127.0.0.1 -w ' %{http_code}' ";

  EXPECT_EQ(curl(tls + base + "/healthz"), R"({"status":"ok"} 200)");
  // No token is sent here. This error body ends in a newline, unlike the health answer, hence the
  // line break before the status.
  EXPECT_EQ(curl(tls + base + "/mcp -X POST -d '{}'"), "{\"error\":\"unauthorized\"}\n 401");
  const std::string init =
      curl(tls + "-H 'Authorization: Bearer " + token + "' -H 'Content-Type: application/json' " +
           base + "/mcp -d '{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":" +
           "{\"protocolVersion\":\"2025-06-18\"}}'");
  EXPECT_NE(init.find("\"serverInfo\""), std::string::npos) << init;
  EXPECT_EQ(init.substr(init.size() - 4), " 200") << init;
  // TLS 1.1 is refused even though no client certificates are asked for
  EXPECT_EQ(curl(tls + "--tls-max 1.1 --ciphers DEFAULT@SECLEVEL=0 " + base + "/healthz"), " 000");

  agent.Signal(SIGTERM);
  const Ended e = agent.Wait();
  EXPECT_EQ(e.exitCode, 0) << e.err;
  // the refusal was the agent's, not curl's
  EXPECT_NE(e.err.find(": unsupported protocol"), std::string::npos) << e.err;
}

TEST_F(ListenPolicy, UnreadableCertificateEndsTheStart) {
  // Both files are absent, and the error expected is the certificate's. Its path appears twice,
  // once from the agent's prefix and once from the open error.
  const Ended e = RunAgent({"-config", config("127.0.0.1:0")},
                           {"QUILLFEN_DEV_TOKEN=t", "QUILLFEN_TLS_CERT=" + dir_ + "/none.pem",
                            "QUILLFEN_TLS_KEY=" + dir_ + "/none.key"});
  EXPECT_EQ(e.exitCode, 1);
  EXPECT_NE(e.err.find("mcp: TLS certificate " + dir_ + "/none.pem: open " + dir_ +
                       "/none.pem: no such file or directory\n"),
            std::string::npos)
      << e.err;
}

}  // namespace
}  // namespace quillfen::cmdtest

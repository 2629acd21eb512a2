// Request admission as a function of the request: origin, method, path and
// Authorization in; the answer (or the admitted context) and the headers
// every answer carries out.
#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <map>

#include "auth/token_id.h"
#include "auth/validator.h"
#include "mcp/internal.h"
#include "testing/live_server.h"

namespace quillfen::mcp {
namespace {

using header = std::pair<std::string, std::string>;

constexpr std::string_view sharedToken = "quillfen_ops7.s3cr3t-value";

std::vector<header> corsHeaders(const std::string& origin) {
  return {{"Vary", "Origin"},
          {"Access-Control-Allow-Origin", origin},
          {"Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS"},
          {"Access-Control-Allow-Headers",
           "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, "
           "Last-Event-ID"},
          {"Access-Control-Expose-Headers", "Mcp-Session-Id, MCP-Protocol-Version"},
          {"Access-Control-Max-Age", "600"}};
}
const std::vector<header> varyOnly = {{"Vary", "Origin"}};

Options newOptions() {
  auto v = auth::NewValidatorFromString(sharedToken);
  EXPECT_TRUE(v.has_value());
  Options o = DefaultOptions("127.0.0.1:0", "", *v, nullptr);
  o.AllowedOrigins = {"https://App.Example"};
  return o;
}

http::request<http::empty_body> newRequest(http::verb method, std::string_view path,
                                           const std::vector<header>& headers) {
  http::request<http::empty_body> req(method, path, 11);
  for (const auto& [name, value] : headers) req.insert(name, value);
  return req;
}

admission admitOne(const Options& opts, http::verb method, std::string_view path,
                   const std::vector<header>& headers,
                   std::string_view remote = "127.0.0.1:50000",
                   std::shared_ptr<const Peer> peer = nullptr) {
  auto req = newRequest(method, path, headers);
  const serverCore srv(opts);
  auto routes = routesFor(srv.opts);
  EXPECT_TRUE(routes.has_value());
  return admitRequest(srv, *routes, req, path, remote, peer);
}

const std::string bearer = "Bearer " + std::string(sharedToken);
constexpr std::string_view unauthorized = "{\"error\":\"unauthorized\"}\n";

TEST(Admission, RequestTable) {
  Options srv = newOptions();
  struct Case {
    const char* name;
    http::verb method;
    std::string path;
    std::vector<header> headers;
    int status;  // 0: handed on to the router
    std::string body;
    std::vector<header> answerHeaders;
  };
  const std::string token(sharedToken);
  const Case cases[] = {
      {"health without a token", http::verb::get, "/healthz", {}, 0, "", varyOnly},
      {"health with a wrong token", http::verb::get, "/healthz", {{"Authorization", "x"}}, 0, "",
       varyOnly},
      // Access belongs to the path: the router answers 405 to any method.
      {"POST to health without a token", http::verb::post, "/healthz", {}, 0, "", varyOnly},
      {"below health without a token", http::verb::get, "/healthz/x", {}, 401,
       std::string(unauthorized), varyOnly},
      {"no token", http::verb::post, "/mcp", {}, 401, std::string(unauthorized), varyOnly},
      {"unknown path without a token is refused before routing", http::verb::get, "/nope", {},
       401, std::string(unauthorized), varyOnly},
      {"wrong token", http::verb::post, "/mcp", {{"Authorization", "Bearer nope"}}, 401,
       std::string(unauthorized), varyOnly},
      {"token in another letter case", http::verb::post, "/mcp",
       {{"Authorization", "Bearer QUILLFEN_OPS7.S3CR3T-VALUE"}}, 401, std::string(unauthorized),
       varyOnly},
      {"scheme word alone", http::verb::post, "/mcp", {{"Authorization", "Bearer "}}, 401,
       std::string(unauthorized), varyOnly},
      {"other scheme", http::verb::post, "/mcp", {{"Authorization", "Basic " + token}}, 401,
       std::string(unauthorized), varyOnly},
      {"bearer token", http::verb::post, "/mcp", {{"Authorization", bearer}}, 0, "", varyOnly},
      {"lower-case scheme", http::verb::post, "/mcp", {{"Authorization", "bearer " + token}}, 0,
       "", varyOnly},
      {"blanks around", http::verb::get, "/mcp/sse",
       {{"Authorization", "  BEARER   " + token + "  "}}, 0, "", varyOnly},
      {"bare token", http::verb::delete_, "/mcp", {{"Authorization", token}}, 0, "", varyOnly},
      {"pre-flight from a loopback origin", http::verb::options, "/mcp",
       {{"Origin", "http://localhost:5173"}}, 204, "", corsHeaders("http://localhost:5173")},
      {"pre-flight without origin", http::verb::options, "/anything", {}, 204, "", varyOnly},
      {"pre-flight from a foreign origin", http::verb::options, "/mcp",
       {{"Origin", "https://evil.example"}, {"Authorization", bearer}}, 403, "", varyOnly},
      {"pre-flight from the configured origin in other case", http::verb::options, "/mcp",
       {{"Origin", "https://app.example"}}, 204, "", corsHeaders("https://app.example")},
      {"pre-flight from the configured origin on another port", http::verb::options, "/mcp",
       {{"Origin", "https://app.example:444"}}, 403, "", varyOnly},
      {"foreign origin with a token goes on without CORS", http::verb::post, "/mcp",
       {{"Origin", "https://evil.example"}, {"Authorization", bearer}}, 0, "", varyOnly},
      {"loopback origin without a token keeps CORS on the refusal", http::verb::post, "/mcp",
       {{"Origin", "http://127.0.0.1:3000"}}, 401, std::string(unauthorized),
       corsHeaders("http://127.0.0.1:3000")},
      {"health from a loopback origin", http::verb::get, "/healthz", {{"Origin", "http://[::1]"}},
       0, "", corsHeaders("http://[::1]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const admission a = admitOne(srv, c.method, c.path, c.headers);
    EXPECT_EQ(a.headers, c.answerHeaders);
    if (c.status == 0) {
      ASSERT_FALSE(a.answer.has_value());
      continue;
    }
    ASSERT_TRUE(a.answer.has_value());
    EXPECT_EQ(a.answer->result_int(), c.status);
    EXPECT_EQ(a.answer->body(), c.body);
    if (c.status == 401) {
      EXPECT_EQ(a.answer->at(http::field::content_type), "text/plain; charset=utf-8");
      EXPECT_EQ(a.answer->at("X-Content-Type-Options"), "nosniff");
      EXPECT_TRUE(a.answer->at(http::field::www_authenticate)
                      .starts_with(R"(Bearer realm="quillfen-oci")"));
    } else {
      EXPECT_EQ(a.answer->find(http::field::www_authenticate), a.answer->end());
    }
  }
}

TEST(Admission, AnyOriginEchoesTheRequestOrigin) {
  Options srv = newOptions();
  srv.AllowedOrigins = {"*"};
  const admission a =
      admitOne(srv, http::verb::options, "/mcp", {{"Origin", "https://anywhere.example"}});
  ASSERT_TRUE(a.answer.has_value());
  EXPECT_EQ(a.answer->result_int(), 204);
  EXPECT_EQ(a.headers, corsHeaders("https://anywhere.example"));
}

TEST(Admission, CallerRecord) {
  Options srv = newOptions();
  struct Case {
    const char* name;
    std::string authorization, remote;
    std::string wantID, wantRemote;
  };
  const std::string token(sharedToken);
  const Case cases[] = {
      {"IPv4 client", bearer, "10.1.2.3:5555", "quillfen_ops7", "10.1.2.3"},
      {"IPv6 client", bearer, "[::1]:80", "quillfen_ops7", "::1"},
      {"address without a port", bearer, "unix-peer", "quillfen_ops7", "unix-peer"},
      {"address with an empty host", bearer, ":80", "quillfen_ops7", ":80"},
      // admission reads the scheme word in any case; the labels only "Bearer "
      {"lower-case scheme", "bearer " + token, "10.0.0.1:1", "", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const admission a = admitOne(srv, http::verb::post, "/mcp", {{"Authorization", c.authorization}},
                                 c.remote);
    ASSERT_FALSE(a.answer.has_value());
    const Caller* caller = CallerOf(a.ctx);
    ASSERT_NE(caller, nullptr);
    EXPECT_EQ(caller->TokenID, c.wantID);
    EXPECT_EQ(caller->TokenFP, auth::TokenFingerprint(c.authorization));
    EXPECT_EQ(caller->TokenFP.size(), 12u);
    EXPECT_EQ(caller->RemoteAddr, c.wantRemote);
    EXPECT_EQ(Agent(a.ctx), "");
    EXPECT_EQ(ClientIdentity(a.ctx), nullptr);
  }
  // the health check is served without building a caller
  EXPECT_EQ(CallerOf(admitOne(srv, http::verb::get, "/healthz", {{"Authorization", bearer}}).ctx),
            nullptr);
}

TEST(Admission, IdentifiedAgents) {
  const std::string other = "quillfen_ops7.other-shared";
  const std::map<std::string, std::string, std::less<>> agents = {
      {"tok_ci.abc", "  ci-bot  "},
      {"tok_blank.x", " "},
      {std::string(sharedToken), "impostor"},
  };
  struct Case {
    const char* name;
    std::string validatorToken;  // empty: no validator
    bool acceptShared;
    std::string token;
    bool admitted;
    std::string agent;
  };
  const std::string shared(sharedToken);
  const Case cases[] = {
      {"known agent token", shared, false, "tok_ci.abc", true, "ci-bot"},
      {"known agent with a blank name", shared, true, "tok_blank.x", false, ""},
      {"agent token that is also the shared token", shared, true, shared, false, ""},
      {"shared token accepted", other, true, other, true, "(shared token)"},
      {"shared token not accepted", other, false, other, false, ""},
      {"unknown token", shared, true, "tok_other.y", false, ""},
      {"no validator", "", true, other, false, ""},
      {"agent without a validator", "", false, "tok_ci.abc", true, "ci-bot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth::ValidatorPtr validator;
    if (!c.validatorToken.empty()) {
      auto v = auth::NewValidatorFromString(c.validatorToken);
      ASSERT_TRUE(v.has_value());
      validator = *v;
    }
    Options srv = DefaultOptions("127.0.0.1:0", "", validator, nullptr);
    srv.AcceptSharedToken = c.acceptShared;
    srv.IdentifyAgent = [&agents](std::string_view token) -> std::optional<std::string> {
      auto it = agents.find(token);
      if (it == agents.end()) return std::nullopt;
      return it->second;
    };
    const admission a =
        admitOne(srv, http::verb::post, "/mcp", {{"Authorization", "Bearer " + c.token}});
    EXPECT_EQ(!a.answer.has_value(), c.admitted);
    EXPECT_EQ(Agent(a.ctx), c.agent);
  }
}

TEST(Admission, ClientCertificates) {
  Options srv = newOptions();
  srv.ClientCAFile = "/etc/quillfen/clients.pem";  // never read by admission
  auto peer = std::make_shared<const Peer>(
      Peer{"agent-7", "42", std::string(64, 'a'), "Quillfen Test CA", {"agent-7.example"}});

  // token first: without one the certificate is not even looked at
  admission a = admitOne(srv, http::verb::post, "/mcp", {}, "127.0.0.1:1", peer);
  ASSERT_TRUE(a.answer.has_value());
  EXPECT_EQ(a.answer->body(), unauthorized);

  a = admitOne(srv, http::verb::post, "/mcp", {{"Authorization", bearer}});
  ASSERT_TRUE(a.answer.has_value());
  EXPECT_EQ(a.answer->result_int(), 401);
  EXPECT_EQ(a.answer->body(), "{\"error\":\"client certificate required\"}\n");
  EXPECT_EQ(a.answer->at(http::field::content_type), "text/plain; charset=utf-8");
  // the token was good: the challenge names no error
  EXPECT_EQ(a.answer->at(http::field::www_authenticate), R"(Bearer realm="quillfen-oci")");
  EXPECT_EQ(a.headers, varyOnly);

  // pre-flights and the health check need neither
  EXPECT_EQ(admitOne(srv, http::verb::options, "/mcp", {}).answer->result_int(), 204);
  EXPECT_FALSE(admitOne(srv, http::verb::get, "/healthz", {}).answer.has_value());

  a = admitOne(srv, http::verb::post, "/mcp", {{"Authorization", bearer}}, "127.0.0.1:1", peer);
  ASSERT_FALSE(a.answer.has_value());
  ASSERT_NE(ClientIdentity(a.ctx), nullptr);
  EXPECT_EQ(ClientIdentity(a.ctx)->CommonName, "agent-7");
  EXPECT_NE(CallerOf(a.ctx), nullptr);

  // a blank CA path asks for nothing, and a presented certificate is not kept
  srv.ClientCAFile = " \t";
  a = admitOne(srv, http::verb::post, "/mcp", {{"Authorization", bearer}}, "127.0.0.1:1", peer);
  ASSERT_FALSE(a.answer.has_value());
  EXPECT_EQ(ClientIdentity(a.ctx), nullptr);
}

// Every refusal over the wire, on both transports' routes, challenges for a
// bearer token; only a token offered and refused is called invalid.
TEST(Admission, UnauthorizedAnswersChallengeOnBothTransports) {
  testing::LiveServer ls;
  const std::string realm = R"(Bearer realm="quillfen-oci")";
  const std::string invalid = realm + R"(, error="invalid_token")";
  const std::string token(testing::TestToken);
  struct Case {
    const char* name;
    std::optional<std::string> authorization;  // nullopt: no header at all
    std::string challenge;
  };
  const Case cases[] = {
      {"no Authorization header", std::nullopt, realm},
      {"empty value", "", realm},
      {"another scheme, even with the right token", "Basic " + token, realm},
      {"scheme word without a token", "Bearer  ", realm},
      {"wrong bearer token", "Bearer wrong-token", invalid},
      {"wrong bare token", "wrong-token", invalid},
  };
  const std::string ping = testing::rpc(1, "ping");
  struct Route {
    const char* name;
    std::string method, target, body;
  };
  const Route routes[] = {
      {"streamable POST", "POST", "/mcp", ping},
      {"streamable GET", "GET", "/mcp", ""},
      {"legacy stream", "GET", "/mcp/sse", ""},
      {"legacy message", "POST", "/mcp/message?sessionId=none", ping},
  };
  for (const Route& r : routes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ", " + c.name);
      std::string request = r.method + " " + r.target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: application/json, "
                            "text/event-stream\r\nContent-Type: application/json\r\n";
      if (c.authorization) request += "Authorization: " + *c.authorization + "\r\n";
      request += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
      testing::Wire w(ls.addr());
      ASSERT_TRUE(w.Send(request));
      auto reply = w.ReadReply();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 401);
      EXPECT_EQ(reply->body, unauthorized);
      EXPECT_EQ(reply->Header("WWW-Authenticate"), c.challenge);
      EXPECT_EQ(reply->Header("Vary"), "Origin");
    }
  }
  // an admitted request is not challenged
  testing::Wire w(ls.addr());
  ASSERT_TRUE(w.Send(testing::Post("/mcp", ping)));
  auto admitted = w.ReadReply();
  ASSERT_TRUE(admitted.has_value());
  EXPECT_NE(admitted->status, 401);
  EXPECT_FALSE(admitted->Has("WWW-Authenticate"));
}

// A client CA path of only white space does not make admission ask for
// certificates.
TEST(Admission, RequireClientCert) {
  Options srv = newOptions();
  EXPECT_FALSE(requireClientCert(serverCore(srv)));
  srv.ClientCAFile = " \n";
  EXPECT_FALSE(requireClientCert(serverCore(srv)));
  srv.ClientCAFile = "ca.pem";
  EXPECT_TRUE(requireClientCert(serverCore(srv)));
}

}  // namespace
}  // namespace quillfen::mcp

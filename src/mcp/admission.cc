// Request admission: the one step every request passes before the router.
// It answers browser pre-flights, lets the paths the route table calls open
// (the health check) through, checks the bearer token and records in the
// request context who called (token labels, client address, agent name and,
// when the server asks for them, the verified client certificate). It keeps
// no state between requests and logs nothing.
#include "auth/token_id.h"
#include "auth/validator.h"
#include "base/netaddr.h"
#include "base/text.h"
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

constexpr std::string_view sharedTokenAgent = "(shared token)";

// admitIdentified names the agent a token belongs to. An agent's token that
// is also the shared token is refused: it would make every holder of the
// shared token that agent.
std::optional<std::string> admitIdentified(const serverCore& srv, std::string_view token) {
  const auto shared = [&] { return srv.opts.Validator && srv.opts.Validator->Valid(token); };
  if (auto name = srv.opts.IdentifyAgent(token)) {
    const std::string_view trimmed = TrimSpace(*name);
    if (trimmed.empty() || shared()) return std::nullopt;
    return std::string(trimmed);
  }
  if (srv.opts.AcceptSharedToken && shared()) return std::string(sharedTokenAgent);
  return std::nullopt;
}

// offeredToken: the Authorization value tried a bearer token, with the
// scheme word or bare. A missing value, the scheme word alone and another
// scheme ("Basic ...") offer none.
bool offeredToken(std::string_view authorization) {
  const std::string_view value = TrimSpace(authorization);
  const std::string_view token = TrimSpace(auth::BearerFromAuthorization(value));
  if (token.empty() || EqualFoldASCII(token, "Bearer")) return false;
  return token != value || token.find_first_of(" \t") == std::string_view::npos;
}

// unauthorized answers 401 with the challenge RFC 6750 asks for: the realm,
// and "invalid_token" only when a token was offered and refused, so a client
// that sent none learns to send one rather than that its token is bad.
http::response<http::string_body> unauthorized(const http::request_header<>& req,
                                               std::string_view body, bool tokenRefused) {
  auto answer = httpd::PlainError(req.version(), http::status::unauthorized, body);
  std::string challenge = R"(Bearer realm="quillfen-oci")";
  if (tokenRefused) challenge += R"(, error="invalid_token")";
  answer.set(http::field::www_authenticate, challenge);
  return answer;
}

http::response<http::string_body> emptyAnswer(const http::request_header<>& req,
                                              http::status status) {
  return http::response<http::string_body>(status, req.version());
}

}  // namespace

bool requireClientCert(const serverCore& srv) { return !TrimSpace(srv.opts.ClientCAFile).empty(); }

std::optional<std::string> admit(const serverCore& srv, std::string_view token) {
  token = TrimSpace(token);
  if (token.empty()) return std::nullopt;
  if (srv.opts.IdentifyAgent) return admitIdentified(srv, token);
  if (srv.opts.Validator && srv.opts.Validator->Valid(token)) return std::string();
  return std::nullopt;
}

Caller callerFromRequest(const http::request_header<>& req, std::string_view remoteAddr) {
  const std::string authorization = httpd::HeaderValue(req, "Authorization");
  Caller c{.TokenID = auth::TokenID(authorization),
           .TokenFP = auth::TokenFingerprint(authorization),
           .RemoteAddr = std::string(remoteAddr)};
  if (auto hp = SplitHostPort(remoteAddr); hp && !hp->Host.empty()) c.RemoteAddr = hp->Host;
  return c;
}

admission admitRequest(const serverCore& srv, const routeTable& routes,
                       const http::request_header<>& req, std::string_view path,
                       std::string_view remoteAddr, const std::shared_ptr<const Peer>& tlsPeer) {
  admission a;
  a.headers.emplace_back("Vary", "Origin");
  const bool preflight = req.method() == http::verb::options;

  const std::string origin = httpd::HeaderValue(req, "Origin");
  if (!origin.empty()) {
    if (originOK(srv, req)) {
      // The origin is echoed, never "*", and no credentials header is sent:
      // a browser page gets the token only from its user.
      a.headers.emplace_back("Access-Control-Allow-Origin", origin);
      a.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
      a.headers.emplace_back("Access-Control-Allow-Headers",
                             "Authorization, Content-Type, Accept, Mcp-Session-Id, "
                             "MCP-Protocol-Version, Last-Event-ID");
      a.headers.emplace_back("Access-Control-Expose-Headers", "Mcp-Session-Id, MCP-Protocol-Version");
      a.headers.emplace_back("Access-Control-Max-Age", "600");
    } else if (preflight) {
      a.answer = emptyAnswer(req, http::status::forbidden);
      return a;
    }
    // Other requests from a refused origin go on: each transport decides.
  }
  if (preflight) {
    a.answer = emptyAnswer(req, http::status::no_content);
    return a;
  }
  if (routes.Open(path)) return a;

  const std::string authorization = httpd::HeaderValue(req, "Authorization");
  const auto agent = admit(srv, auth::BearerFromAuthorization(authorization));
  if (!agent) {
    a.answer = unauthorized(req, R"({"error":"unauthorized"})", offeredToken(authorization));
    return a;
  }
  a.ctx = WithAgent(withCaller({}, callerFromRequest(req, remoteAddr)), *agent);

  // The token is checked first, so a request without one learns nothing
  // about the certificate rule.
  if (requireClientCert(srv)) {
    if (!tlsPeer) {
      a.answer = unauthorized(req, R"({"error":"client certificate required"})", false);
      return a;
    }
    a.ctx = withPeer(std::move(a.ctx), *tlsPeer);
  }
  return a;
}

}  // namespace quillfen::mcp

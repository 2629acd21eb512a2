// Server is the MCP protocol server: the health endpoint, the Streamable
// HTTP endpoint and the legacy event-stream transport side by side on one
// httpd listener, every request passing through admission first.
//
// Ownership and threads: the runner builds it with NewServer, sets the public
// fields, then calls ListenAndServe on a thread of its own, which blocks
// while serving. The listener's single I/O thread runs connections, streams
// and the reaper as coroutines; blocking work (tool calls, audit appends)
// runs on its pool. Public fields are read without locking once listening
// starts, so they must not change afterwards. Shutdown, BoundAddr and
// SessionCount may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "mcp/sessions.h"

namespace quillfen::httpd {
class Server;
struct Peer;
}
namespace quillfen::auth {
class Validator;
}
namespace quillfen::audit {
class Sink;
}

namespace quillfen::mcp {

using httpd::Peer;
class Registry;
class RequestContext;
struct request;
struct response;

// Duration is a signed time span; zero or negative selects the default.
using Duration = std::chrono::nanoseconds;

// ErrServerClosed is what ListenAndServe returns after Shutdown closed it.
inline const Error ErrServerClosed = Error::New("mcp: server closed");

// streamPath derives the Streamable endpoint from the legacy event-stream path:
// "/mcp/sse" gives "/mcp"; a path without "/sse", or "/sse" alone, gives "/mcp".
std::string streamPath(std::string_view path);
// messagePath is where legacy clients post: "/mcp/sse" gives "/mcp/message".
std::string messagePath(std::string_view path);

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- set by the runner before ListenAndServe, read-only afterwards ----
  std::string Addr;        // TCP listen address, host and port
  std::string Path;        // legacy event-stream path
  std::string StreamPath;  // Streamable HTTP endpoint; empty derives it from Path
  std::shared_ptr<const auth::Validator> Validator;  // may be null: nothing is admitted
  // IdentifyAgent names the agent a bearer token belongs to; nullopt when it
  // knows none. May be empty; must be safe to call from many threads.
  std::function<std::optional<std::string>(std::string_view token)> IdentifyAgent;
  bool AcceptSharedToken = false;
  std::string TLSCertFile;   // TLS is on when not empty
  std::string TLSKeyFile;
  std::string ClientCAFile;  // client certificates are required when not blank
  std::shared_ptr<audit::Sink> Audit;  // may be null: auditing is off
  std::vector<std::string> AuditArgumentsFor;
  std::shared_ptr<Registry> Tools;
  std::map<std::string, std::string> ServerInfo;
  Duration KeepAlive{0};
  Duration SessionTTL{0};
  std::vector<std::string> AllowedOrigins;
  int MaxSessions = 0;  // 0: default cap; negative: no cap
  // Bounds on what one client can hold; zero selects the default.
  Duration ReadHeaderTimeout{0};  // 10 s: the idle wait, the header, a TLS handshake
  Duration BodyTimeout{0};        // 30 s: a whole request body, from the end of its header
  Duration WriteTimeout{0};       // 10 s: each answer write and event-stream frame
  int MaxConnections = 0;         // 1024 open at once; negative: no cap

  // StreamEnabled reports whether the Streamable endpoint differs from Path.
  bool StreamEnabled() const;

  // Check judges the settings as ListenAndServe would before it binds: the
  // paths (deriving StreamPath as it does), the listen address under the
  // plain-HTTP rule, the TLS files. It binds and serves nothing.
  [[nodiscard]] Result<void> Check();

  // ListenAndServe validates the paths, binds Addr and serves on the calling
  // thread. It returns a setup or listen error, ErrServerClosed after
  // Shutdown, or success when Shutdown came before listening.
  [[nodiscard]] Result<void> ListenAndServe();

  // Shutdown stops the reaper, ends every session and its stream, cancels
  // every tool call in flight, and closes the listener and every connection
  // at once without waiting for requests in flight. ListenAndServe returns
  // once the cancelled calls have come back (and been audited). A server is
  // not restarted.
  [[nodiscard]] Result<void> Shutdown();

  // BoundAddr is the listener's actual address ("127.0.0.1:40123"), empty
  // until listening.
  std::string BoundAddr() const;
  int SessionCount() const;

  // ---- package-private: used by the transports and dispatch ----

  // dispatch answers one decoded JSON-RPC message (dispatch.cc), on the I/O
  // thread for methods that answer from memory and on the pool for the ones
  // that may block (see blocks()).
  response dispatch(const RequestContext& ctx, std::string_view revision,
                    const request& req) const;
  // auditCall records one tool call in the audit trail (auditwire.cc).
  void auditCall(const RequestContext& ctx, const Peer* peer, std::string_view tool,
                 std::string_view args, std::string_view result,
                 std::string_view errText) const;

  // Effective session settings (sessions_policy.cc).
  int maxSessions() const;        // 0 means no cap
  Duration sessionTTL() const;
  Duration keepAlive() const;     // at most a third of the TTL, at least 1 s
  Duration reapInterval() const;  // a quarter of the TTL, at least 1 s

  // newSession mints a session under the cap, reaping idle ones once when
  // the table is full; null when the cap still refuses (logged), an error
  // when the secure random source fails.
  Result<std::shared_ptr<session>> newSession(std::string_view revision, bool legacy);
  // reapSessions ends the sessions idle longer than the TTL.
  int reapSessions(std::chrono::steady_clock::time_point now);

  uint64_t nextEventID() { return seq_.fetch_add(1, std::memory_order_relaxed) + 1; }

  sessionTable sessions;  // both transports; owns its lock
  inFlightCalls calls;    // every tools/call running; I/O thread only

 private:
  mutable std::mutex mu_;  // guards the fields below and the late derivation of StreamPath
  std::shared_ptr<httpd::Server> http_;  // null until listening
  std::string boundAddr_;
  bool closed_ = false;  // set by Shutdown
  std::atomic<uint64_t> seq_{0};  // event ids of Streamable streams; no lock
};

// NewServer builds a server with the defaults: an empty path becomes
// "/mcp/sse", a null registry an empty one, and ServerInfo names this server.
std::unique_ptr<Server> NewServer(std::string addr, std::string path,
                                  std::shared_ptr<const auth::Validator> validator,
                                  std::shared_ptr<Registry> tools);

}  // namespace quillfen::mcp

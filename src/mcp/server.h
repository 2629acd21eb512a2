// Server is the MCP protocol server: the health endpoint, the Streamable
// HTTP endpoint and the legacy event-stream transport side by side on one
// httpd listener, every request passing through admission first.
//
// Ownership and threads: the runner fills in Options (DefaultOptions, then
// its settings), builds the server from them, then calls ListenAndServe on
// a thread of its own, which blocks while serving. The server keeps its own
// copy of the options, which nothing can change afterwards. The listener's
// single I/O thread runs connections, streams and the reaper as coroutines;
// blocking work (tool calls, audit appends) runs on its pool. Shutdown,
// BoundAddr and SessionCount may be called from any thread. What the
// transports share (sessions, calls in flight, dispatch) is the package's
// own, in mcp/internal.h.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/limits.h"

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

// Duration is a signed time span; zero or negative selects the default.
using Duration = std::chrono::nanoseconds;

// ErrServerClosed is what ListenAndServe returns after Shutdown closed it.
inline const Error ErrServerClosed = Error::New("mcp: server closed");

// streamPath derives the Streamable endpoint from the legacy event-stream path:
// "/mcp/sse" gives "/mcp"; a path without "/sse", or "/sse" alone, gives "/mcp".
std::string streamPath(std::string_view path);
// messagePath is where legacy clients post: "/mcp/sse" gives "/mcp/message".
std::string messagePath(std::string_view path);

// Options are the server's settings. The runner fills them in and hands
// them to the server, which keeps its own copy and never changes it: they
// are read without locking from every thread once serving starts.
struct Options {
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
  std::shared_ptr<Registry> Tools;  // may be null: no tools
  std::map<std::string, std::string> ServerInfo;
  Duration KeepAlive{0};
  Duration SessionTTL{0};
  std::vector<std::string> AllowedOrigins;
  // Host values a request may carry besides the listen address's own:
  // "name", "address" or either with ":port"; "*" allows any.
  std::vector<std::string> AllowedHosts;
  int MaxSessions = 0;         // 0: default cap; negative: no cap
  // Stateless subscriptions/listen streams open at once: 0 selects 64, or a
  // quarter of the connection cap when that is less; negative: no cap.
  int MaxListenStreams = 0;
  Duration ListenLifetime{0};  // how long one such stream stays open; default 10 min
  httpd::ClientLimits Limits;  // what one client can hold; zero selects the default
};

// DefaultOptions are the settings with the defaults: an empty path becomes
// "/mcp/sse", the stream path is derived from it, a null registry becomes
// an empty one, and ServerInfo names this server.
Options DefaultOptions(std::string addr, std::string path,
                       std::shared_ptr<const auth::Validator> validator,
                       std::shared_ptr<Registry> tools);

// StreamEnabled reports whether the Streamable endpoint the settings give
// (StreamPath, or the one derived from Path) differs from Path.
bool StreamEnabled(const Options& opts);

class serverCore;  // the running server's state (mcp/internal.h)

class Server {
 public:
  explicit Server(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Settings are the options the server was built with, StreamPath derived.
  const Options& Settings() const;
  bool StreamEnabled() const;

  // Check judges the settings as ListenAndServe would before it binds: the
  // paths, the listen address under the plain-HTTP rule, the TLS files. It
  // binds and serves nothing.
  [[nodiscard]] Result<void> Check() const;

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

 private:
  std::unique_ptr<serverCore> core_;
};

}  // namespace quillfen::mcp

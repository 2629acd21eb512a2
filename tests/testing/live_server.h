// A real Server on 127.0.0.1 port 0 in a thread of its own, and a raw-socket
// HTTP/1.1 client that can send anything (malformed framing, pipelined
// requests, bodies byte by byte) and read answers and event streams frame by
// frame. Every wait is bounded.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "mcp/server.h"
#include "testing/logcapture.h"

namespace quillfen::mcp::testing {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Reply is one HTTP response as it came over the wire.
struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  std::string Header(std::string_view name) const;  // first value, "" when absent
  bool Has(std::string_view name) const;
  // At is the JSON text of the body's value at a JSON pointer ("" when the
  // body does not parse or has nothing there); Str the string found there.
  std::string At(std::string_view pointer) const;
  std::string Str(std::string_view pointer) const;
};

class Wire {
 public:
  // Wire connects or fails the test. A receive buffer size, when given, stops
  // the kernel from growing it, so a client that does not read stalls soon.
  explicit Wire(const std::string& addr, int receiveBuffer = 0);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  bool Send(std::string_view bytes);
  // Reply reads one whole response; nullopt on timeout or a closed connection.
  std::optional<Reply> ReadReply(Millis timeout = 5s, bool head = false);
  // ReadHead reads the status line and header fields only: the start of an
  // event stream, whose frames ReadFrame then returns one at a time.
  std::optional<Reply> ReadHead(Millis timeout = 5s);
  std::optional<std::string> ReadFrame(Millis timeout = 5s);
  // StreamEnded: the chunked stream's last chunk arrived, or the peer closed.
  bool StreamEnded(Millis timeout = 5s);
  // Closed waits for the peer to close the connection (end of file or reset);
  // bytes arriving meanwhile are kept.
  bool Closed(Millis timeout = 5s);
  // Pending is what has been received and not consumed yet.
  const std::string& Pending() const { return raw_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);  // false: timeout or closed
  bool lineUntil(std::string& out, std::string_view delim,
                 std::chrono::steady_clock::time_point deadline);
  bool take(std::string& out, size_t n, std::chrono::steady_clock::time_point deadline);
  bool nextChunk(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool eof_ = false;
  std::string raw_;        // received, not yet consumed
  std::string stream_;     // decoded event-stream body not yet returned
  bool streamChunked_ = false;
  bool streamDone_ = false;
};

// TestToken is the bearer token every LiveServer expects. The request
// helpers below send it unless their headers carry an Authorization line of
// their own; AuthHeader is that line, for requests written by hand.
inline constexpr std::string_view TestToken = "quillfen_live.0123456789abcdef";
std::string AuthHeader();

// Request text helpers. Extra headers are "Name: value" lines without CRLF.
std::string Get(std::string_view path, std::vector<std::string> headers = {});
std::string Post(std::string_view path, std::string_view body,
                 std::vector<std::string> headers = {});
std::string Method(std::string_view method, std::string_view path,
                   std::vector<std::string> headers = {}, std::string_view body = {});

// LiveServer serves a Server, built from the test defaults that `configure`
// may change, until it is destroyed (or Stop is called). Log lines are
// captured while it lives.
class LiveServer {
 public:
  explicit LiveServer(std::function<void(Options&)> configure = {}, std::string path = "");
  ~LiveServer();

  Server& srv() { return *srv_; }
  const std::string& addr() const { return addr_; }
  // Stop shuts the server down and answers what ListenAndServe returned.
  Result<void> Stop();
  std::vector<std::string> Logs();
  bool Logged(std::string_view fragment);
  // WaitFor polls `cond` until it holds or the timeout passes.
  static bool WaitFor(const std::function<bool()>& cond, Millis timeout = 5s);

  // Initialize opens a Streamable session and answers its identifier.
  std::string Initialize(std::string_view version = "2025-06-18");

 private:
  testenv::LogCapture log_;  // first in, last out: it outlives the server's last line
  std::unique_ptr<Server> srv_;
  std::string addr_;
  std::thread serving_;
  std::optional<Result<void>> result_;
  std::mutex mu_;  // guards result_
};

// rpc is a JSON-RPC request text.
std::string rpc(int id, std::string_view method, std::string_view params = "");

// OpenLegacySession opens the legacy event stream GET /mcp/sse on `w` and
// answers the session id its endpoint event names; empty when none came.
std::string OpenLegacySession(Wire& w);

}  // namespace quillfen::mcp::testing

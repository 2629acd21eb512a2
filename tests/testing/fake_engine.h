// FakeEngine is a scripted HTTP/1.1 server on a Unix-domain socket, standing
// in for the image engine where a real one will not misbehave on demand:
// error statuses, odd bodies, answers that trickle in or never come.
//
// Routes match method and exact request target (path with query). Each
// request is recorded in arrival order. Connections are kept alive when the
// client asks, and counted, so a test can prove that a client reuses them.
//
// Threads: one I/O thread of its own serves all connections. Route, Default,
// Requests and Connections may be called from any thread at any time. The
// destructor stops serving, drops open connections and removes the socket.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillfen::testenv {

struct FakeAnswer {
  int Status = 200;
  std::string Body;  // sent with Content-Length, unless Pieces is set
  // Added as given after the defaults (Content-Type: application/json).
  // "Connection: close" closes the connection after this answer.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Waited before anything is written: a stalled engine.
  std::chrono::milliseconds Stall{0};
  // When not empty, Body is ignored and the body goes out chunked, one chunk
  // per piece, PieceDelay before each: a slow stream such as a pull's progress.
  // Empty pieces are skipped (an empty chunk would end the body).
  std::vector<std::string> Pieces;
  std::chrono::milliseconds PieceDelay{0};
  // When not empty, everything above but Stall is ignored: the answer is
  // these bytes exactly, status line and all, one piece after another with
  // PieceDelay before each, and the connection then waits for the next
  // request. A misbehaving engine: two answers to one request, a line that
  // never ends.
  std::vector<std::string> Raw;
};

struct FakeRequest {
  std::string Method;       // "GET"
  std::string Target;       // "/libpod/images/json?all=true", as sent
  std::string Host;         // the Host header, empty when absent
  std::string ContentType;  // the Content-Type header, empty when absent
  std::string Body;
};

class FakeEngine {
 public:
  // Start listens on a socket under a fresh directory in /tmp.
  static Result<std::unique_ptr<FakeEngine>> Start();
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  const std::string& SocketPath() const { return socketPath_; }

  // Route answers `method` `target` with `answer` from now on (replacing an
  // earlier route for the same pair).
  void Route(const std::string& method, const std::string& target, FakeAnswer answer);
  // Default answers every unrouted request; at first 404 "no route\n".
  void Default(FakeAnswer answer);

  std::vector<FakeRequest> Requests() const;  // a copy, in arrival order
  int Connections() const;                    // connections accepted so far

 private:
  struct impl;  // the server and its I/O thread

  explicit FakeEngine(std::string dir);

  std::string dir_, socketPath_;
  std::unique_ptr<impl> impl_;
};

}  // namespace quillfen::testenv

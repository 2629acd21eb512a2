// The bounds the listener puts on one client, apart from the server so that
// the owner's settings record can hold them without the server's headers.
// A plain value: copy it freely, from any thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace quillfen::httpd {

// Duration is a signed time span; zero or negative selects the default.
using Duration = std::chrono::nanoseconds;

// ClientLimits bound what one client can hold. Zero selects the default.
struct ClientLimits {
  Duration HeaderTimeout{0};  // 10 s: the idle wait, the header, a TLS handshake
  Duration BodyTimeout{0};    // 30 s: the whole body, from the end of its header
  Duration WriteTimeout{0};   // 10 s: each answer write and event-stream frame
  int MaxConnections = 0;     // 1024 open at once; negative: no cap

  Duration headerTimeout() const;
  Duration bodyTimeout() const;
  Duration writeTimeout() const;
  size_t maxConnections() const;  // 0: no cap
};

}  // namespace quillfen::httpd

// Host:port texts, IP addresses and the machine's host name, with the
// splitting and joining rules every listener, endpoint and client address
// of the program follows. Pure functions, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillfen {

struct HostPort {
  std::string Host;  // without the square brackets of an IPv6 literal
  std::string Port;  // may be empty ("host:")
};

// SplitHostPort splits "host:port", "[v6]:port" or ":port". A text without a
// port, or with a colon in an unbracketed host, is an error.
Result<HostPort> SplitHostPort(std::string_view hostport);
// JoinHostPort brackets a host that contains a colon: [::1]:9743.
std::string JoinHostPort(std::string_view host, std::string_view port);

// IPAddr is an IPv4 or IPv6 address. An IPv4-mapped IPv6 address is the same
// value as its IPv4 form, so the two compare and print alike.
struct IPAddr {
  std::array<uint8_t, 16> Bytes{};  // IPv4 as ::ffff:a.b.c.d
  bool IsV4() const;
  bool IsLoopback() const;  // 127.0.0.0/8 or ::1
  std::string String() const;  // canonical text: 10.0.0.1, fe80::1
  bool operator==(const IPAddr&) const = default;
};

// ParseIP reads a dotted IPv4 or a textual IPv6 address (no brackets, no zone).
std::optional<IPAddr> ParseIP(std::string_view text);

// SystemHostname is the kernel's host name.
Result<std::string> SystemHostname();

}  // namespace quillfen

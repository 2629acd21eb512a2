/*
 * Splits and joins host:port texts and converts IP addresses between text and bytes. Both address
 * families share one 16-byte form: ParseIP puts an IPv4 address behind the mapped prefix, and IsV4
 * looks for that prefix to tell IsLoopback and String which bytes to read. Failures to split come
 * back as errors that carry the whole input.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillfen {
namespace {

constexpr std::array<uint8_t, 12> v4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Error addrError(std::string_view addr, std::string_view why) {
  return Error::New("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

// The last colon marks the port, and the host before it must be free of colons unless bracketed.
// In "[::1]:9743" the bracket closes at 4 and the colon is at 5, so the host is "::1". The port
// text is not checked: it may be empty or a name.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return Fail(addrError(hostport, "missing port in address"));
  std::string_view host;
  size_t noOpen = 0, noClose = 0;  // positions from which '[' and ']' may not appear
  if (hostport.front() == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return Fail(addrError(hostport, "missing ']' in address"));
    if (end + 1 == hostport.size()) return Fail(addrError(hostport, "missing port in address"));
    // The last colon must directly follow the bracket. "[::1]9743" has its last colon inside the
    // address and lacks a port; "[::1]:97:43" has one too many.
    if (end + 1 != colon) {
      return Fail(addrError(hostport, hostport[end + 1] == ':' ? "too many colons in address"
                                                                : "missing port in address"));
    }
    host = hostport.substr(1, end - 1);
    noOpen = 1;
    noClose = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos)
      return Fail(addrError(hostport, "too many colons in address"));
  }
  // The searches start past the brackets already accepted, so a second one anywhere, even in the
  // port, is refused.
  if (hostport.find('[', noOpen) != std::string_view::npos)
    return Fail(addrError(hostport, "unexpected '[' in address"));
  if (hostport.find(']', noClose) != std::string_view::npos)
    return Fail(addrError(hostport, "unexpected ']' in address"));
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

// Expects the host as SplitHostPort returns it: an IPv6 host already in brackets would get a
// second pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos)
    return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool IPAddr::IsV4() const {
  return std::memcmp(Bytes.data(), v4MappedPrefix.data(), v4MappedPrefix.size()) == 0;
}

bool IPAddr::IsLoopback() const {
  if (IsV4()) return Bytes[12] == 127;
  static constexpr std::array<uint8_t, 16> v6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
  return Bytes == v6Loopback;
}

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN];
  const char* text = IsV4() ? inet_ntop(AF_INET, Bytes.data() + 12, buf, sizeof buf)
                            : inet_ntop(AF_INET6, Bytes.data(), buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string();
}

std::optional<IPAddr> ParseIP(std::string_view text) {
  const std::string s(text);  // inet_pton wants a terminated string
  IPAddr ip;
  // The prefix is written only once the text has parsed as IPv4; otherwise the IPv6 attempt fills
  // all 16 bytes.
  if (inet_pton(AF_INET, s.c_str(), ip.Bytes.data() + 12) == 1) {
    std::memcpy(ip.Bytes.data(), v4MappedPrefix.data(), v4MappedPrefix.size());
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.Bytes.data()) == 1) return ip;
  return std::nullopt;
}

Result<std::string> SystemHostname() {
  char buf[256] = {};  // FreeBSD allows 255 characters, Linux 64; the last byte stays 0
  if (gethostname(buf, sizeof buf - 1) != 0) return Fail(Error::FromErrno("hostname", errno));
  return std::string(buf);
}

}  // namespace quillfen

// The Host rule: which names a request may be addressed to. A page that
// rebinds its own name to this machine's address reaches the listener with
// that name in Host, so a Host this server does not answer for is refused
// before anything else looks at the request, the health check included.
#include <algorithm>
#include <charconv>

#include "base/netaddr.h"
#include "base/text.h"
#include "mcp/internal.h"

namespace quillfen::mcp {

namespace {

// unspecified: the address of every interface (0.0.0.0 or ::).
bool unspecified(const IPAddr& ip) {
  const auto& b = ip.Bytes;
  const bool zeros = std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; });
  const bool tailZero = b[12] == 0 && b[13] == 0 && b[14] == 0 && b[15] == 0;
  return zeros && tailZero && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff));
}

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535)
    return std::nullopt;
  return port;
}

// splitHostValue splits "host", "host:port", "[v6]" or "[v6]:port"; nullopt
// for an unbracketed IPv6 address, a bracket without an address, an empty
// host or a port that is no port. An empty port ("host:") is none.
std::optional<std::pair<std::string_view, std::string_view>> splitHostValue(
    std::string_view text) {
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
    if (host.find(':') == std::string_view::npos || !ParseIP(host)) return std::nullopt;
  } else if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return std::pair{host, port};
}

}  // namespace

std::optional<hostName> parseHostValue(std::string_view text) {
  const auto split = splitHostValue(TrimSpace(text));
  if (!split) return std::nullopt;
  hostName out;
  if (!split->second.empty()) {
    const auto port = parsePort(split->second);
    if (!port) return std::nullopt;
    out.port = *port;
  }
  // A fully qualified name may end in a dot; it names the same host.
  std::string host = ToLowerASCII(split->first);
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  if (auto ip = ParseIP(host)) {
    out.host = ip->String();
    out.loopback = ip->IsLoopback();
  } else {
    out.host = std::move(host);
    out.loopback = out.host == "localhost";
  }
  return out;
}

Result<hostRule> hostRuleFor(const Options& opts, std::string_view bound) {
  hostRule rule;
  for (const std::string& entry : opts.AllowedHosts) {
    if (TrimSpace(entry) == "*") {
      rule.anyHost = true;
      continue;
    }
    auto name = parseHostValue(entry);
    if (!name)
      return Fail("mcp: allowedHosts entry " + Quote(entry) +
                  " is not a host name or address, with or without a port");
    rule.allowed.push_back(std::move(*name));
  }
  auto boundSplit = SplitHostPort(bound);
  if (boundSplit) rule.port = parsePort(boundSplit->Port).value_or(0);
  // The listen address as bound and as written, each on the bound port. A
  // listener on every interface serves loopback too.
  for (const auto& hp : {boundSplit, SplitHostPort(opts.Addr)}) {
    if (!hp) continue;
    const auto ip = ParseIP(hp->Host);
    if (hp->Host.empty() || (ip && unspecified(*ip))) {
      rule.loopback = true;
      continue;
    }
    auto name = parseHostValue(ip && hp->Host.find(':') != std::string::npos
                                   ? "[" + hp->Host + "]"
                                   : hp->Host);
    if (!name) continue;
    rule.loopback = rule.loopback || name->loopback;
    name->port = rule.port;
    rule.allowed.push_back(std::move(*name));
  }
  return rule;
}

bool hostServed(const hostRule& rule, const hostName& h) {
  if (rule.anyHost) return true;
  const auto portFits = [&h](int port) { return h.port == 0 || port == 0 || h.port == port; };
  if (rule.loopback && h.loopback && portFits(rule.port)) return true;
  return std::ranges::any_of(
      rule.allowed, [&](const hostName& a) { return a.host == h.host && portFits(a.port); });
}

std::optional<hostRefusal> refuseHost(const hostRule& rule, const http::request_header<>& req) {
  constexpr auto bad = http::status::bad_request;
  const size_t fields = req.count(http::field::host);
  // HTTP/1.1 requires exactly one (RFC 9112, 3.2). An HTTP/1.0 request may
  // carry none, and then names no other host either: old health probes
  // send such requests.
  if (fields > 1) return hostRefusal{bad, "repeated Host header"};
  if (fields == 0) {
    if (req.version() >= 11) return hostRefusal{bad, "Host header required"};
    return std::nullopt;
  }
  const auto name = parseHostValue(std::string_view(req[http::field::host]));
  if (!name) return hostRefusal{bad, "invalid Host header"};
  if (hostServed(rule, *name)) return std::nullopt;
  return hostRefusal{http::status::misdirected_request, "host not served here"};
}

}  // namespace quillfen::mcp

// Where clients should reach this agent. A bind address such as 0.0.0.0 or a
// bare port is nothing a remote client can dial, so without a configured
// endpoint the agent looks for a fully qualified name of its own that
// resolves back to one of its interfaces, and otherwise falls back to
// loopback, saying so in the log.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cctype>
#include <optional>
#include <set>

#include "agent/internal.h"
#include "base/file.h"
#include "base/log.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace quillfen::agent {
namespace {

// Splits on runs of whitespace, so leading, trailing and doubled blanks never yield an empty word:
// "search  a.example b.example" gives three. The casts to unsigned char matter, because isspace is
// undefined for negative char values.
std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    const size_t start = i;
    while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
    if (i > start) out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Removes a single dot, so "a.example." becomes "a.example" and a lone "." becomes empty;
// resolvSearchDomains drops such empty results.
std::string trimOneTrailingDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return std::string(s);
}

// Gives one spelling per address, so that addrsIncludeLocal can compare addresses as plain
// strings. Text that is no IP address gives nullopt.
std::optional<std::string> canonicalIP(std::string_view text) {
  auto ip = ParseIP(text);
  if (!ip) return std::nullopt;
  return ip->String();
}

// parseURLWithHost parses text as a URL that names a host (a bare ":port"
// counts), the only kind an endpoint can be.
std::optional<boost::urls::url> parseURLWithHost(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed || parsed->encoded_host_and_port().empty()) return std::nullopt;
  // The parse result is only a view into text, so it is copied into a URL that owns its characters
  // and can be edited.
  return boost::urls::url(*parsed);
}

}  // namespace

// An unreadable file gives an empty list, just as a file without search domains does.
std::vector<std::string> resolvSearchDomains() {
  auto content = ReadFile(hooks().resolvConf);
  if (!content) return {};
  std::vector<std::string> domains;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Cuts the line at the first '#' or ';', whichever comes sooner. Where neither occurs, find
    // gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    line = line.substr(0, line.find(';'));
    const auto f = fields(line);
    if (f.empty()) continue;
    // As in the resolver's own rules, the last domain or search line wins.
    if (f[0] == "domain" && f.size() > 1) {
      domains.clear();
      if (std::string d = trimOneTrailingDot(f[1]); !d.empty()) domains.push_back(std::move(d));
    } else if (f[0] == "search") {
      // Clears before reading the words, so a bare "search" line empties the list, whereas a bare
      // "domain" line is ignored by the size test above.
      domains.clear();
      for (size_t i = 1; i < f.size(); ++i)
        if (std::string d = trimOneTrailingDot(f[i]); !d.empty()) domains.push_back(std::move(d));
    }
  }
  return domains;
}

// A name that already has a dot is its own sole candidate. Otherwise each search domain is tried
// in file order: "web1" with "a.example b.example" gives "web1.a.example" and "web1.b.example". A
// blank name, or a short one without search domains, gives no candidates.
std::vector<std::string> fqdnCandidates(std::string_view hostname) {
  const std::string_view name = TrimSpace(hostname);
  if (name.empty()) return {};
  if (name.find('.') != std::string_view::npos) return {trimOneTrailingDot(name)};
  std::vector<std::string> out;
  for (const auto& domain : resolvSearchDomains()) out.push_back(std::string(name) + "." + domain);
  return out;
}

// One shared address is enough. If the interfaces cannot be listed the answer is false, which
// makes classifyFQDN report the name as unverified, not as absent.
bool addrsIncludeLocal(const std::vector<std::string>& addrs) {
  auto local = hooks().interfaceAddrs();
  if (!local) return false;
  std::set<std::string, std::less<>> mine;
  for (const auto& entry : *local) {
    const std::string_view ip = std::string_view(entry).substr(0, entry.find('/'));
    if (auto canonical = canonicalIP(ip)) mine.insert(std::move(*canonical));
  }
  for (const auto& addr : addrs) {
    if (auto canonical = canonicalIP(addr); canonical && mine.contains(*canonical)) return true;
  }
  return false;
}

// Only a definite "no such name" gives fqdnNone. Another lookup error, an empty answer or
// addresses that are not this host's give fqdnUnverified, so a resolver fault does not rule the
// name out.
int classifyFQDN(Deadline deadline, std::string_view name) {
  auto addrs = hooks().lookupHost(deadline, name);
  if (!addrs) return addrs.error().Is(ErrNameNotFound) ? fqdnNone : fqdnUnverified;
  return !addrs->empty() && addrsIncludeLocal(*addrs) ? fqdnVerified : fqdnUnverified;
}

// The first verified candidate ends the search at once. Failing that, the strict comparison keeps
// the earliest candidate of the highest confidence, so search order breaks ties. If nothing
// resolves, the first candidate is still returned, with fqdnNone.
fqdnGuess guessFQDN(std::string_view hostname) {
  const auto candidates = fqdnCandidates(hostname);
  if (candidates.empty()) return {std::string(hostname), fqdnNone};
  // One budget for all candidates, so start-up never waits longer than it
  // however many search domains there are.
  const Deadline deadline = std::chrono::steady_clock::now() + hooks().lookupBudget;
  fqdnGuess best{candidates.front(), fqdnNone};
  for (const auto& candidate : candidates) {
    const int c = classifyFQDN(deadline, candidate);
    if (c == fqdnVerified) return {candidate, c};
    if (c > best.confidence) best = {candidate, c};
  }
  return best;
}

// Judges the text alone and looks nothing up: "localhost", names below it and loopback addresses
// count, with or without brackets, as in "[::1]".
bool isLoopbackHost(std::string_view host) {
  std::string h = ToLowerASCII(TrimSpace(host));
  if (h.starts_with('[')) h.erase(0, 1);
  if (h.ends_with(']')) h.pop_back();
  if (h == "localhost" || h.ends_with(".localhost") || h == "localhost.localdomain") return true;
  auto ip = ParseIP(h);
  return ip && ip->IsLoopback();
}

// A listen value with a specific host is advertised unchanged. For a wildcard bind only the port
// is kept and a dialable host is put before it: ":9000" with a verified "web1.example.com" gives
// "web1.example.com:9000" and source "fqdn".
advertisement advertiseHostPort(std::string_view listen, std::string_view fqdn, int confidence) {
  std::string port;
  bool wildcard = false;
  if (listen.starts_with(':')) {
    port = listen.substr(1);
    wildcard = true;
  } else if (auto split = SplitHostPort(listen)) {
    port = split->Port;
    const std::string& h = split->Host;
    wildcard = h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]";
  }
  // A listen value that cannot be split also arrives here, since wildcard is still false, and is
  // returned as it stands with source "listen".
  if (!wildcard) {
    auto split = SplitHostPort(listen);
    if (!split || !isLoopbackHost(split->Host)) return {std::string(listen), "listen"};
    return {std::string(listen), "loopback"};
  }
  if (port.empty()) return {};
  // A name without a dot, or one that means loopback, is passed over even when its confidence is
  // high, as happens with a configured name.
  if (confidence >= fqdnUnverified && !isLoopbackHost(fqdn) &&
      fqdn.find('.') != std::string_view::npos) {
    return {JoinHostPort(fqdn, port), confidence == fqdnVerified ? "fqdn" : "fqdn-unverified"};
  }
  return {JoinHostPort("127.0.0.1", port), "loopback"};
}

std::string swapPathSuffix(std::string_view endpoint, std::string_view path,
                           std::string_view streamPath) {
  auto u = parseURLWithHost(endpoint);
  if (!u) u = parseURLWithHost("http://" + std::string(endpoint));
  if (!u) return "";
  const std::string current = u->path();
  std::string next;
  // An endpoint without a path has no suffix to replace, so the stream path becomes its whole
  // path.
  if (current.empty() || current == "/") {
    next = streamPath;
  } else {
    if (!current.ends_with(path)) return "";
    next = current.substr(0, current.size() - path.size()) + std::string(streamPath);
    if (next.empty()) return "";
  }
  u->set_path(next);
  // A query or fragment belonged to the old path and is not carried over to the new one.
  u->remove_query();
  u->remove_fragment();
  return std::string(u->buffer());
}

endpoints deriveEndpoints(std::string_view hostname, std::string_view fqdn, std::string_view listen,
                          std::string_view endpoint, std::string_view path,
                          std::string_view streamPath) {
  endpoints out;
  // A configured name is taken as verified without a lookup; only a blank one leads to guessFQDN,
  // which may spend the lookup budget.
  fqdnGuess guess{std::string(TrimSpace(fqdn)), fqdnVerified};
  if (guess.name.empty()) guess = guessFQDN(hostname);
  out.fqdn = guess.name;

  const advertisement advertised =
      listen.empty() ? advertisement{} : advertiseHostPort(listen, guess.name, guess.confidence);

  // A configured endpoint beats the derived one, and its source is "configured", so the loopback
  // messages at the end cannot apply to it.
  if (!endpoint.empty()) {
    out.endpoint = endpoint;
    out.advertiseSource = "configured";
  } else if (!advertised.hostPort.empty()) {
    out.endpoint = "http://" + advertised.hostPort + std::string(path);
    out.advertiseSource = advertised.source;
  }

  out.streamPath = streamPath;
  if (out.streamPath.empty()) {
    // Without a configured stream path, "/v1/sse" gives "/v1", while plain "/sse" leaves nothing
    // once its 4 characters are cut and so gives "/mcp", as does a path with another ending.
    const bool legacySuffix = path.ends_with("/sse");
    const std::string_view base = path.substr(0, path.size() - (legacySuffix ? 4 : 0));
    out.streamPath = legacySuffix && !base.empty() ? base : "/mcp";
  }

  if (!endpoint.empty()) {
    out.streamEndpoint = swapPathSuffix(endpoint, path, out.streamPath);
    if (out.streamEndpoint.empty()) {
      // An endpoint that already names the streamable path stands for itself.
      auto u = parseURLWithHost(endpoint);
      if (u && u->path().ends_with(out.streamPath)) out.streamEndpoint = endpoint;
    }
    if (out.streamEndpoint.empty()) {
      Log("agent: mcp.endpoint " + Quote(endpoint) + " does not end in mcp.path " + Quote(path) +
          ", so the Streamable HTTP endpoint cannot be derived. It is served but will not be "
          "advertised; set mcp.endpoint to the " + std::string(path) +
          " URL or point it directly at " + Quote(out.streamPath) + ".");
      // Clears the path along with the endpoint, so the two stream fields are either both filled
      // or both empty.
      out.streamPath.clear();
    }
  } else if (!advertised.hostPort.empty()) {
    out.streamEndpoint = "http://" + advertised.hostPort + out.streamPath;
  }

  // Source "loopback" has two causes that call for different advice: the socket itself is bound to
  // loopback, or it is a wildcard bind for which no usable name was found.
  if (out.advertiseSource == "loopback") {
    auto split = SplitHostPort(listen);
    if (split && isLoopbackHost(split->Host)) {
      Log("agent: mcp.listen " + Quote(listen) +
          " accepts connections only from this host, so the advertised endpoint " +
          Quote(out.endpoint) +
          " is unreachable from anywhere else. That is correct for a same-host control plane; "
          "if yours is remote, bind a routable address in mcp.listen (setting mcp.endpoint "
          "alone will not help -- the socket would still be loopback-only).");
    } else {
      Log("agent: advertising " + Quote(out.endpoint) + " (from mcp.listen " + Quote(listen) +
          "): the bind is not itself an address and no qualified hostname could be established, "
          "so this falls back to loopback and is reachable only from this host. If the control "
          "plane is remote, set mcp.endpoint to an address it can dial.");
    }
  }
  return out;
}

}  // namespace quillfen::agent

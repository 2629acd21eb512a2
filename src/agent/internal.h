// Package-private parts of agent that tests reach directly: the hooks to the
// outside world and the steps of host-ID, FQDN and endpoint discovery.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillfen::agent {

using Deadline = std::chrono::steady_clock::time_point;

// Hooks are where identity discovery meets the machine. They are set before
// the identity is built (tests swap them) and only read while it is built,
// on the start-up thread.
struct Hooks {
  // Kernel host UUID and jailed flag, as the raw output of their source.
  std::function<Result<std::string>()> readHostUUID;
  std::function<Result<std::string>()> readJailed;
  std::function<std::string()> platformHostID;  // empty when unknown
  std::string hostIDFile;

  // All addresses of a name, bounded by the deadline; a name that does not
  // exist fails with an error carrying ErrNameNotFound.
  std::function<Result<std::vector<std::string>>(Deadline, std::string_view name)> lookupHost;
  // Addresses of the local interfaces, each "ip" or "ip/prefix".
  std::function<Result<std::vector<std::string>>()> interfaceAddrs;
  std::string resolvConf;  // search domains, and the resolver's own configuration
  std::chrono::milliseconds lookupBudget;  // for all candidate lookups together
};
Hooks defaultHooks();
Hooks& hooks();

inline const Error ErrNameNotFound = Error::New("no such host");

// ---- host identifiers ----

// runProgram runs path with args (no shell) and returns its standard output;
// failing to start or a non-zero exit is an error. Standard error is discarded,
// and the child's environment is PATH alone, set to the system folders.
Result<std::string> runProgram(const std::string& path, const std::vector<std::string>& args);
// readSysctl is /sbin/sysctl -n name.
Result<std::string> readSysctl(const std::string& name);
// The platform's defaults for the two kernel readers.
Result<std::string> platformReadHostUUID();
Result<std::string> platformReadJailed();

std::string detectPlatformHostID();
bool inJail();
bool usableHostID(std::string_view value);

// ---- FQDN and advertised endpoint ----

// Confidence in an FQDN: no usable name, resolves elsewhere (or lookup
// failed), resolves to one of this host's addresses.
enum : int { fqdnNone = 0, fqdnUnverified = 1, fqdnVerified = 2 };

struct fqdnGuess {
  std::string name;
  int confidence = fqdnNone;
};
fqdnGuess guessFQDN(std::string_view hostname);
std::vector<std::string> fqdnCandidates(std::string_view hostname);
std::vector<std::string> resolvSearchDomains();
int classifyFQDN(Deadline deadline, std::string_view name);
Result<std::vector<std::string>> realLookupHost(Deadline deadline, std::string_view name);
Result<std::vector<std::string>> realInterfaceAddrs();
bool addrsIncludeLocal(const std::vector<std::string>& addrs);

struct advertisement {
  std::string hostPort;  // empty when no endpoint can be built
  std::string source;    // "fqdn", "fqdn-unverified", "loopback", "listen" or empty
};
advertisement advertiseHostPort(std::string_view listen, std::string_view fqdn, int confidence);
bool isLoopbackHost(std::string_view host);
std::string swapPathSuffix(std::string_view endpoint, std::string_view path,
                           std::string_view streamPath);

// endpoints is what the identity advertises about where to reach the agent.
struct endpoints {
  std::string fqdn;
  std::string endpoint;
  std::string advertiseSource;
  std::string streamPath;  // cleared when no stream endpoint can be derived
  std::string streamEndpoint;
};
// deriveEndpoints settles the FQDN and both URLs from the configured values
// (each may be empty) and logs the warnings a user needs to fix them.
endpoints deriveEndpoints(std::string_view hostname, std::string_view fqdn, std::string_view listen,
                          std::string_view endpoint, std::string_view path,
                          std::string_view streamPath);

}  // namespace quillfen::agent

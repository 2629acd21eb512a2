/*
 * Settles the identity's values in dependency order: the host name comes first because host-ID
 * detection and endpoint derivation both take it, and the agent ID last because it joins the
 * settled identifiers.
 */
#include <unistd.h>

#include "agent/hostid.h"
#include "agent/identity.h"
#include "agent/internal.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace quillfen::agent {

Identity BuildIdentity(const IdentityOptions& opts) {
  std::string host(TrimSpace(opts.Hostname));
  if (host.empty()) {
    auto system = SystemHostname();
    // If the system gives no name either, host stays empty and the build carries on, so the steps
    // below must accept an empty host name.
    if (system) host = *system;
  }
  std::string systemID(TrimSpace(opts.HostID));
  if (systemID.empty()) systemID = DetectHostID(host);
  std::string instance(TrimSpace(opts.InstanceID));
  if (instance.empty()) instance = NewInstanceID();
  const std::string mcpPath = opts.Path.empty() ? std::string("/mcp/sse") : opts.Path;

  endpoints advertised =
      deriveEndpoints(host, opts.FQDN, opts.Listen, opts.Endpoint, mcpPath, opts.StreamPath);

  std::map<std::string, std::string> labels = opts.Labels;
  // Set after the copy so that configured labels of these names lose: with HostID "m1", a
  // configured systemId of "web" ends up as "m1".
  labels["systemId"] = systemID;
  labels["hostId"] = systemID;

  // Resources is left at its default, so a new identity starts with an Empty digest.
  return Identity{
      .AgentID = BuildAgentID(systemID, opts.Service, instance),
      .SystemID = systemID,
      .InstanceID = instance,
      .HostID = systemID,
      .Hostname = std::move(host),
      .FQDN = std::move(advertised.fqdn),
      .Service = opts.Service,
      .Version = opts.Version,
      .ProtocolVersion = "1",
      .Listen = opts.Listen,
      .Endpoint = std::move(advertised.endpoint),
      .MCPPath = mcpPath,
      .MCPStreamPath = std::move(advertised.streamPath),
      .StreamEndpoint = std::move(advertised.streamEndpoint),
      .AdvertiseSource = std::move(advertised.advertiseSource),
      .PID = static_cast<int>(getpid()),
      .StartedAtEpochMs = types::NowEpochMs(),
      .Capabilities = DefaultCapabilities(opts.Service),
      .ResourceKinds = ResourceKindsFor(opts.Service),
      .Labels = std::move(labels),
  };
}

}  // namespace quillfen::agent

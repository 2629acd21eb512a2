#include <unistd.h>

#include "agent/hostid.h"
#include "agent/identity.h"
#include "agent/internal.h"
#include "base/netaddr.h"
#include "base/text.h"

namespace quillfen::agent {

Identity BuildIdentity(std::string_view service, std::string_view version, std::string_view hostID,
                       std::string_view hostname, std::string_view fqdn,
                       std::string_view instanceID, std::string_view listen,
                       std::string_view endpoint, std::string_view path,
                       std::string_view streamPath, std::map<std::string, std::string>* labels) {
  std::string host(TrimSpace(hostname));
  if (host.empty()) {
    auto system = SystemHostname();
    if (system) host = *system;
  }
  std::string systemID(TrimSpace(hostID));
  if (systemID.empty()) systemID = DetectHostID(host);
  std::string instance(TrimSpace(instanceID));
  if (instance.empty()) instance = NewInstanceID();
  const std::string mcpPath = path.empty() ? std::string("/mcp/sse") : std::string(path);

  endpoints advertised = deriveEndpoints(host, fqdn, listen, endpoint, mcpPath, streamPath);

  std::map<std::string, std::string> ownLabels;
  std::map<std::string, std::string>& effectiveLabels = labels != nullptr ? *labels : ownLabels;
  effectiveLabels["systemId"] = systemID;
  effectiveLabels["hostId"] = systemID;

  return Identity{
      .AgentID = BuildAgentID(systemID, service, instance),
      .SystemID = systemID,
      .InstanceID = instance,
      .HostID = systemID,
      .Hostname = std::move(host),
      .FQDN = std::move(advertised.fqdn),
      .Service = std::string(service),
      .Version = std::string(version),
      .ProtocolVersion = "1",
      .Listen = std::string(listen),
      .Endpoint = std::move(advertised.endpoint),
      .MCPPath = mcpPath,
      .MCPStreamPath = std::move(advertised.streamPath),
      .StreamEndpoint = std::move(advertised.streamEndpoint),
      .AdvertiseSource = std::move(advertised.advertiseSource),
      .PID = static_cast<int>(getpid()),
      .StartedAtEpochMs = types::NowEpochMs(),
      .Capabilities = DefaultCapabilities(service),
      .ResourceKinds = ResourceKindsFor(service),
      .Labels = effectiveLabels,
  };
}

}  // namespace quillfen::agent

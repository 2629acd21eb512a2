// The container, image and task records that tools return, with their JSON
// forms. Plain values: the tools fill them, stamp them with the agent's host
// and hand them to the encoder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "resource/resource.h"
#include "types/types.h"

namespace quillfen::domain {

using PortProtocol = std::string;  // "tcp", "udp"
// PowerStatus is the state text the jail layer reports for a container.
using PowerStatus = std::string;
// TaskStatus: this system itself only ever assigns "accepted".
using TaskStatus = std::string;

inline constexpr std::string_view TaskAccepted = "accepted";

bool ValidPowerStatus(const PowerStatus& s);  // any non-empty state text
bool IsRunning(const PowerStatus& s);         // "running" or "active", any case
bool ValidTaskStatus(const TaskStatus& s);    // one of the task statuses below
// Terminal: "succeeded", "failed" and "cancelled" end a task; "accepted" and
// "running" do not.
bool Terminal(const TaskStatus& s);

// One published port of a container.
struct PortMap {
  int64_t Container = 0;  // port inside the container
  int64_t Host = 0;       // port on the host
  PortProtocol Protocol;
};

// One sample of a running container's resource use.
struct RuntimeMetrics {
  double CPUPercent = 0;
  int64_t MemoryUsedBytes = 0;
  int64_t MemoryLimitBytes = 0;
  int64_t NetworkRxBytesPerSec = 0;
  int64_t NetworkTxBytesPerSec = 0;
  int64_t BlockReadBytesPerSec = 0;
  int64_t BlockWriteBytesPerSec = 0;
  int64_t PIDs = 0;
  types::EpochMs SampledAt = 0;
};

// Meta heads Image and Container; its members are written first, at the top
// level of the outer record's JSON object.
struct Meta {
  std::string ID;
  std::string Name;
  std::string HostID;
  std::string Host;
  std::string Version;
  std::vector<std::string> Tags;
  std::string Description;
  types::EpochMs CreatedAt = 0;

  // Stamp records which host answered; an empty argument leaves its field alone.
  void Stamp(std::string_view hostID, std::string_view hostName);
  bool Valid() const { return !ID.empty(); }
};

// One OCI image known to the engine.
struct Image {
  domain::Meta Meta;
  std::string Reference;
  std::string Digest;
  std::string OS;
  std::string Arch;
  int64_t SizeBytes = 0;
  std::vector<std::string> Names;
  std::string Parent;
  std::string Runtime;
  types::EpochMs PulledAt = 0;

  bool Valid() const { return Meta.Valid() && !Reference.empty(); }
  std::string KindString() const { return "image"; }
};

// One OCI container (a jail carrying the OCI name prefix).
struct Container {
  domain::Meta Meta;
  std::string Image;
  std::string ImageRegistry;
  PowerStatus Status;
  std::vector<PortMap> Ports;
  double CPUPercent = 0;
  int64_t MemBytes = 0;
  int64_t UptimeSec = 0;
  std::optional<RuntimeMetrics> Metrics;  // no sample: omitted
  int64_t RestartCount = 0;
  types::EpochMs LastRestartAt = 0;

  bool Valid() const { return Meta.Valid() && ValidPowerStatus(Status); }
};

// The receipt a mutating tool returns.
struct Task {
  std::string ID;
  std::string Name;
  std::string Action;
  TaskStatus Status;
  double ProgressPercent = 0;
  resource::Ref Target;  // always written, even when empty
  types::EpochMs StartedAt = 0;
  types::EpochMs FinishedAt = 0;
  std::string Actor;
  std::string Note;
  std::string ErrorCode;
  std::string ErrorMessage;
};

// StampContainers stamps every container in place, in order, and returns the
// same list.
std::vector<Container>& StampContainers(std::vector<Container>& list, std::string_view hostID,
                                        std::string_view hostName);

void tag_invoke(json::value_from_tag, json::value& v, const PortMap& p);
void tag_invoke(json::value_from_tag, json::value& v, const RuntimeMetrics& m);
void tag_invoke(json::value_from_tag, json::value& v, const Meta& m);
void tag_invoke(json::value_from_tag, json::value& v, const Image& i);
void tag_invoke(json::value_from_tag, json::value& v, const Container& c);
void tag_invoke(json::value_from_tag, json::value& v, const Task& t);

}  // namespace quillfen::domain

/*
 * Turns the container, image and task records into JSON and holds the small rules about their
 * state texts. Each tag_invoke overload is the hook the JSON library calls to convert one type, so
 * nested values such as ports, metrics and lists of records go through their own overloads. Image
 * and Container both begin with putMeta, which keeps their shared members identical and in the
 * same order. Stamping has to come before encoding, since the encoders write whatever host fields
 * the record holds.
 */
#include "domain/domain.h"

#include "base/text.h"

namespace quillfen::domain {
namespace {

// Writes into the caller's object instead of returning one, so the members of Meta lie beside
// those of the outer record, not under a key of their own.
void putMeta(json::object& o, const Meta& m) {
  Put(o, "id", m.ID);
  Put(o, "name", m.Name);
  PutOmitEmpty(o, "hostId", m.HostID);
  PutOmitEmpty(o, "host", m.Host);
  PutOmitEmpty(o, "version", m.Version);
  PutOmitEmpty(o, "tags", m.Tags);
  PutOmitEmpty(o, "description", m.Description);
  PutOmitEmpty(o, "createdEpochMs", m.CreatedAt);
}

}  // namespace

// Unknown states are accepted on purpose of display: "dying" is valid here though IsRunning says
// no to it.
bool ValidPowerStatus(const PowerStatus& s) { return !s.empty(); }

bool IsRunning(const PowerStatus& s) {
  return EqualFoldASCII(s, "running") || EqualFoldASCII(s, "active");
}

// Unlike IsRunning this compares case-sensitively, so "Running" is not a valid task status.
bool ValidTaskStatus(const TaskStatus& s) {
  return s == TaskAccepted || s == "running" || Terminal(s);
}

bool Terminal(const TaskStatus& s) {
  return s == "succeeded" || s == "failed" || s == "cancelled";
}

// A non-empty argument overwrites what the field held, so stamping twice leaves the later host.
void Meta::Stamp(std::string_view hostID, std::string_view hostName) {
  if (!hostID.empty()) HostID = hostID;
  if (!hostName.empty()) Host = hostName;
}

// The result refers to the caller's own list, so it must not outlive that list.
std::vector<Container>& StampContainers(std::vector<Container>& list, std::string_view hostID,
                                        std::string_view hostName) {
  for (Container& c : list) c.Meta.Stamp(hostID, hostName);
  return list;
}

void tag_invoke(json::value_from_tag, json::value& v, const PortMap& p) {
  // Sharing v's storage lets the final assignment move the object into v; with different storage
  // the library would copy the members. The encoders below do the same.
  json::object o(v.storage());
  Put(o, "container", p.Container);
  Put(o, "host", p.Host);
  Put(o, "protocol", p.Protocol);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const RuntimeMetrics& m) {
  json::object o(v.storage());
  Put(o, "cpuPercent", m.CPUPercent);
  Put(o, "memoryUsedBytes", m.MemoryUsedBytes);
  Put(o, "memoryLimitBytes", m.MemoryLimitBytes);
  PutOmitEmpty(o, "networkRxBytesPerSec", m.NetworkRxBytesPerSec);
  PutOmitEmpty(o, "networkTxBytesPerSec", m.NetworkTxBytesPerSec);
  PutOmitEmpty(o, "blockReadBytesPerSec", m.BlockReadBytesPerSec);
  PutOmitEmpty(o, "blockWriteBytesPerSec", m.BlockWriteBytesPerSec);
  PutOmitEmpty(o, "pids", m.PIDs);
  PutOmitEmpty(o, "sampledAt", m.SampledAt);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Meta& m) {
  json::object o(v.storage());
  putMeta(o, m);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Image& i) {
  json::object o(v.storage());
  putMeta(o, i.Meta);
  Put(o, "reference", i.Reference);
  PutOmitEmpty(o, "digest", i.Digest);
  PutOmitEmpty(o, "os", i.OS);
  PutOmitEmpty(o, "arch", i.Arch);
  PutOmitEmpty(o, "sizeBytes", i.SizeBytes);
  PutOmitEmpty(o, "names", i.Names);
  PutOmitEmpty(o, "parent", i.Parent);
  PutOmitEmpty(o, "runtime", i.Runtime);
  PutOmitEmpty(o, "pulledAtEpochMs", i.PulledAt);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Container& c) {
  json::object o(v.storage());
  // Must come first, because the object keeps insertion order and the identifying members are
  // meant to lead the output.
  putMeta(o, c.Meta);
  Put(o, "image", c.Image);
  PutOmitEmpty(o, "imageRegistry", c.ImageRegistry);
  Put(o, "status", c.Status);
  PutOmitEmpty(o, "ports", c.Ports);
  PutOmitEmpty(o, "cpuPercent", c.CPUPercent);
  PutOmitEmpty(o, "memBytes", c.MemBytes);
  PutOmitEmpty(o, "uptimeSec", c.UptimeSec);
  PutOmitEmpty(o, "metrics", c.Metrics);
  PutOmitEmpty(o, "restartCount", c.RestartCount);
  PutOmitEmpty(o, "lastRestartEpochMs", c.LastRestartAt);
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Task& t) {
  json::object o(v.storage());
  Put(o, "id", t.ID);
  PutOmitEmpty(o, "name", t.Name);
  Put(o, "action", t.Action);
  Put(o, "status", t.Status);
  PutOmitEmpty(o, "progressPercent", t.ProgressPercent);
  Put(o, "target", t.Target);
  PutOmitEmpty(o, "startedEpochMs", t.StartedAt);
  PutOmitEmpty(o, "finishedEpochMs", t.FinishedAt);
  PutOmitEmpty(o, "actor", t.Actor);
  PutOmitEmpty(o, "note", t.Note);
  PutOmitEmpty(o, "errorCode", t.ErrorCode);
  PutOmitEmpty(o, "errorMessage", t.ErrorMessage);
  v = std::move(o);
}

}  // namespace quillfen::domain

/*
 * Checks the JSON text of the domain records and the small helpers that stamp host details and
 * classify statuses. The encoding tests build a record with few fields set, compare its whole
 * text, then fill in more and compare again, so member names, their order and the omission of
 * unset members are all pinned. The stamping tests start from known host values and check which
 * ones survive an empty argument.
 */
#include "domain/domain.h"

#include <gtest/gtest.h>

namespace quillfen::domain {
namespace {

template <class T>
std::string encode(const T& v) {
  return *EncodeJSON(json::value_from(v));
}

TEST(Image, MetaComesFirstThenReference) {
  Image bare{.Meta = {.ID = "sha256:1", .Name = "alpine"}, .Reference = "docker.io/alpine:3"};
  // Digest, size, names and pull time are unset here and leave no member behind, not even an empty
  // one.
  EXPECT_EQ(encode(bare), R"({"id":"sha256:1","name":"alpine","reference":"docker.io/alpine:3"})");

  Image full = bare;
  full.Meta.HostID = "h";
  full.Meta.Tags = {"3", "latest"};
  full.Meta.CreatedAt = 5;
  full.Digest = "sha256:d";
  full.SizeBytes = 42;
  full.Names = {"a"};
  full.PulledAt = 7;
  // The Meta fields sit flat in the same object, ahead of the image's own, rather than under a
  // nested member.
  EXPECT_EQ(encode(full),
            R"({"id":"sha256:1","name":"alpine","hostId":"h","tags":["3","latest"],)"
            R"("createdEpochMs":5,"reference":"docker.io/alpine:3","digest":"sha256:d",)"
            R"("sizeBytes":42,"names":["a"],"pulledAtEpochMs":7})");
}

TEST(Container, AlwaysWrittenMembersAndOptionalMetrics) {
  Container c{.Meta = {.ID = "1", .Name = "oci-web"}, .Status = "running"};
  // An empty image is still written as "", while unset ports, CPU and metrics are left out.
  EXPECT_EQ(encode(c), R"({"id":"1","name":"oci-web","image":"","status":"running"})");

  c.Ports = {{.Container = 80, .Host = 8080, .Protocol = "tcp"}};
  c.CPUPercent = 12.5;
  c.Metrics = RuntimeMetrics{};  // a present but empty sample is still written
  EXPECT_EQ(encode(c),
            R"({"id":"1","name":"oci-web","image":"","status":"running",)"
            R"("ports":[{"container":80,"host":8080,"protocol":"tcp"}],"cpuPercent":12.5,)"
            R"("metrics":{"cpuPercent":0,"memoryUsedBytes":0,"memoryLimitBytes":0}})");
}

TEST(Task, TargetIsAlwaysWritten) {
  Task t{.ID = "018bcfe568000123456789abcdef", .Action = "start", .Status = "accepted"};
  EXPECT_EQ(encode(t), R"({"id":"018bcfe568000123456789abcdef","action":"start",)"
                       R"("status":"accepted","target":{"kind":"","id":""}})");
  t.Target = {"container", "web"};
  t.StartedAt = 1'700'000'000'000;
  t.Note = "queued";
  EXPECT_EQ(encode(t), R"({"id":"018bcfe568000123456789abcdef","action":"start",)"
                       R"("status":"accepted","target":{"kind":"container","id":"web"},)"
                       R"("startedEpochMs":1700000000000,"note":"queued"})");
}

TEST(Meta, StampChangesOnlyWhatIsGiven) {
  struct Case {
    std::string_view hostID, hostName, wantHostID, wantHost;
  };
  // An empty argument means keep the current value, and the two fields are decided separately:
  // {"", "new-host"} leaves old-id but replaces old-host.
  const Case cases[] = {
      {"", "", "old-id", "old-host"},
      {"", "new-host", "old-id", "new-host"},
      {"new-id", "", "new-id", "old-host"},
      {"new-id", "new-host", "new-id", "new-host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.hostID) + "/" + std::string(c.hostName));
    Meta m{.HostID = "old-id", .Host = "old-host"};
    m.Stamp(c.hostID, c.hostName);
    EXPECT_EQ(m.HostID, c.wantHostID);
    EXPECT_EQ(m.Host, c.wantHost);
  }
}

TEST(StampContainers, StampsEveryElementInPlaceAndReturnsTheSameList) {
  std::vector<Container> list(2);
  // Only the second element has a host beforehand, so the empty host name passed below must leave
  // "kept" there and "" in the first.
  list[1].Meta.Host = "kept";
  std::vector<Container>& out = StampContainers(list, "sys1", "");
  // Comparing addresses proves the result refers to the caller's vector, not to a copy.
  EXPECT_EQ(&out, &list);
  EXPECT_EQ(list[0].Meta.HostID, "sys1");
  EXPECT_EQ(list[1].Meta.HostID, "sys1");
  EXPECT_EQ(list[0].Meta.Host, "");
  EXPECT_EQ(list[1].Meta.Host, "kept");

  std::vector<Container> empty;
  EXPECT_TRUE(StampContainers(empty, "sys1", "h").empty());
}

TEST(Status, RunningAndTerminal) {
  EXPECT_TRUE(IsRunning("Running"));
  EXPECT_FALSE(IsRunning("stopped"));
  EXPECT_TRUE(ValidTaskStatus(std::string(TaskAccepted)));
  // A valid status need not be final: accepted is known but not terminal, whereas failed is
  // terminal.
  EXPECT_FALSE(Terminal(std::string(TaskAccepted)));
  EXPECT_TRUE(Terminal("failed"));
  EXPECT_FALSE(ValidTaskStatus("done"));
}

}  // namespace
}  // namespace quillfen::domain

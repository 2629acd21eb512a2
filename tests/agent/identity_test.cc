#include "agent/identity.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "agent/internal.h"
#include "fixture.h"

namespace quillfen::agent {
namespace {

// Takes any type that json::value_from accepts. ASSERT cannot be used in a function that returns a
// value, so a failed encoding is recorded and an empty string returned, which lets the caller's
// comparison fail normally.
std::string JSON(const auto& record) {
  auto text = EncodeJSON(json::value_from(record));
  EXPECT_TRUE(text.has_value());
  return text.value_or("");
}

// The values are chosen to show encoding rules: the endpoint has &, < and >, which must come out
// escaped, and the labels mix upper and lower case to show key order. Resources stay empty so that
// each test can add its own.
Identity sampleIdentity() {
  return Identity{
      .AgentID = "host-1/oci/inst-1",
      .SystemID = "host-1",
      .InstanceID = "inst-1",
      .HostID = "host-1",
      .Hostname = "web",
      .FQDN = "web.example",
      .Service = "oci",
      .Version = "0.2.20261001.1",
      .ProtocolVersion = "1",
      .Listen = "127.0.0.1:9743",
      .Endpoint = "http://127.0.0.1:9743/mcp/sse?a=1&b=<2>",
      .MCPPath = "/mcp/sse",
      .MCPStreamPath = "/mcp",
      .StreamEndpoint = "http://127.0.0.1:9743/mcp",
      .AdvertiseSource = "loopback",
      .PID = 4242,
      .StartedAtEpochMs = 1700000000000,
      .Capabilities = {"agent.ping", "agent.health"},
      .ResourceKinds = {"container", "image"},
      .Labels = {{"systemId", "host-1"}, {"hostId", "host-1"}, {"Zone", "b"}},
  };
}

const std::string sampleHead =
    R"({"agentId":"host-1/oci/inst-1","systemId":"host-1","instanceId":"inst-1","hostId":"host-1",)"
    R"("hostname":"web","fqdn":"web.example","service":"oci","version":"0.2.20261001.1",)"
    R"("protocolVersion":"1","listen":"127.0.0.1:9743",)"
    R"("endpoint":"http://127.0.0.1:9743/mcp/sse?a=1\u0026b=\u003c2\u003e","mcpPath":"/mcp/sse",)"
    R"("mcpStreamPath":"/mcp","streamEndpoint":"http://127.0.0.1:9743/mcp",)"
    R"("advertiseSource":"loopback","pid":4242,"startedAtEpochMs":1700000000000,)"
    R"("capabilities":["agent.ping","agent.health"],"resourceKinds":["container","image"],)";
// Keys are in byte order, so the capital Z of Zone sorts before hostId. The last brace closes the
// whole identity object.
const std::string sampleLabels = R"("labels":{"Zone":"b","hostId":"host-1","systemId":"host-1"}})";

TEST(IdentityJSON, ResourcesOnlyWhenNotEmpty) {
  Identity id = sampleIdentity();
  EXPECT_EQ(JSON(id), sampleHead + sampleLabels);

  // With counts alone, the samples and the report time are left out of the nested object too.
  id.Resources.Counts = {{"image", 3}};
  EXPECT_EQ(JSON(id), sampleHead + R"("resources":{"counts":{"image":3}},)" + sampleLabels);

  // A count of 0 is still written, since only an empty map is dropped. The container entry is
  // given second but comes out first, because keys are sorted.
  id.Resources = {.Counts = {{"image", 3}, {"container", 0}},
                  .Samples = {{"image", {"alpine:3.20", "busybox"}}},
                  .ReportedAtEpochMs = 1700000000123};
  EXPECT_EQ(JSON(id), sampleHead +
                          R"("resources":{"counts":{"container":0,"image":3},)"
                          R"("samples":{"image":["alpine:3.20","busybox"]},)"
                          R"("reportedAtEpochMs":1700000000123},)" +
                          sampleLabels);
}

// Separates the two kinds of member: hostname, service, version and protocolVersion stay as empty
// strings and capabilities as [], while the others left unset here, among them a pid of 0, vanish.
TEST(IdentityJSON, OmitsEmptyOptionalMembers) {
  const Identity id{.AgentID = "a", .SystemID = "s", .InstanceID = "i", .HostID = "s"};
  EXPECT_EQ(JSON(id),
            R"({"agentId":"a","systemId":"s","instanceId":"i","hostId":"s","hostname":"",)"
            R"("service":"","version":"","protocolVersion":"","capabilities":[]})");
}

// A report with content but no time is stamped by NewHeartbeat, one with a time keeps it, and an
// empty one stays at 0 so that the member can be omitted.
TEST(Heartbeat, StampsReportAndOmitsEmptyDigest) {
  const Identity id = sampleIdentity();
  const auto before = types::NowEpochMs();

  Heartbeat hb = NewHeartbeat(id, ResourceReport{.Samples = {{"container", {"oci-web"}}}});
  EXPECT_GE(hb.Resources.ReportedAtEpochMs, before);
  EXPECT_GE(hb.TS, before);
  // Both stamps are replaced by fixed numbers, or the text below would differ on every run.
  hb.TS = 1700000000999;
  hb.Resources.ReportedAtEpochMs = 1700000000500;
  // A heartbeat has its own, shorter member order: instanceId follows service here, and version,
  // capabilities and labels are not sent.
  EXPECT_EQ(JSON(hb),
            R"({"agentId":"host-1/oci/inst-1","systemId":"host-1","hostId":"host-1",)"
            R"("hostname":"web","service":"oci","instanceId":"inst-1","listen":"127.0.0.1:9743",)"
            R"("endpoint":"http://127.0.0.1:9743/mcp/sse?a=1\u0026b=\u003c2\u003e",)"
            R"("ts":1700000000999,"pid":4242,)"
            R"("resources":{"samples":{"container":["oci-web"]},"reportedAtEpochMs":1700000000500}})");

  // A report that already carries its time keeps it.
  hb = NewHeartbeat(id, ResourceReport{.Counts = {{"image", 1}}, .ReportedAtEpochMs = 42});
  EXPECT_EQ(hb.Resources.ReportedAtEpochMs, 42);

  hb = NewHeartbeat(id, ResourceReport{});
  EXPECT_EQ(hb.Resources.ReportedAtEpochMs, 0);
  EXPECT_EQ(JSON(hb).find("resources"), std::string::npos);
}

TEST(Registration, EmbedsIdentityWithProtocolVersion) {
  Identity id = sampleIdentity();
  // Cleared so that the "1" expected below has to be filled in by NewRegistration.
  id.ProtocolVersion.clear();
  const auto before = types::NowEpochMs();
  Registration r = NewRegistration(id);
  EXPECT_EQ(r.Identity.ProtocolVersion, "1");
  EXPECT_GE(r.StartedAt, before);
  EXPECT_EQ(r.Identity.StartedAtEpochMs, 1700000000000);  // the process start stays put
  // The fraction is optional, has at most nine digits and may not end in 0: .5Z and .123456789Z
  // match, .500Z does not.
  EXPECT_TRUE(std::regex_match(r.StartedAtRFC3339,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << r.StartedAtRFC3339;

  // Both fields are set to the same instant, one second after the identity's own start time, so
  // the text shows that the inner and outer startedAtEpochMs are separate values.
  r.StartedAt = 1700000001000;
  r.StartedAtRFC3339 = "2023-11-14T22:13:21Z";
  EXPECT_EQ(JSON(r), R"({"identity":)" + sampleHead + sampleLabels +
                         R"(,"startedAtEpochMs":1700000001000,"startedAt":"2023-11-14T22:13:21Z"})");
}

TEST(InventoryJSON, CarriesTheIdentityAndTheCallersCount) {
  const Identity id = sampleIdentity();
  const auto before = types::NowEpochMs();
  // The count is 7 for two items on purpose: it must be the caller's number, not the length of the
  // list.
  json::value e = InventoryJSON(id, "image", json::array{"a", "b"}, 7);
  EXPECT_GE(e.at("fetchedAtEpochMs").as_int64(), before);
  e.as_object()["fetchedAtEpochMs"] = 1700000002000;
  EXPECT_EQ(JSON(e), R"({"agent":)" + sampleHead + sampleLabels +
                         R"(,"systemId":"host-1","hostId":"host-1","hostname":"web",)"
                         R"("agentId":"host-1/oci/inst-1","service":"oci",)"
                         R"("fetchedAtEpochMs":1700000002000,"kind":"image","count":7,)"
                         R"("items":["a","b"]})");

  // An empty kind is left out, but a null listing is still written as null and a zero count as 0.
  const std::string text = JSON(InventoryJSON(id, "", nullptr, 0));
  EXPECT_TRUE(text.ends_with(R"("count":0,"items":null})")) << text;
  EXPECT_EQ(text.find(R"("kind")"), std::string::npos);
}

TEST(InventoryJSON, IsBuiltWhollyInTheGivenStorage) {
  // An answer built in an arena must not leave blocks on the heap, nor
  // copy a listing built in the same arena.
  const json::storage_ptr arena = json::make_shared_resource<json::monotonic_resource>();
  // The list has to use the same arena as the answer: Boost.JSON copies the elements when a move
  // crosses memory resources.
  json::array items(arena);
  items.emplace_back("a");
  // Taken before the move; the same address afterwards proves that the element buffer was handed
  // over rather than rebuilt.
  const json::value* first = items.data();
  json::value e = InventoryJSON(sampleIdentity(), "image", std::move(items), 1, arena);
  EXPECT_TRUE(e.storage() == arena);
  // Nested values are checked as well as the root, since the identity part is converted separately
  // from the listing.
  EXPECT_TRUE(e.at("agent").storage() == arena);
  EXPECT_TRUE(e.at("agent").at("capabilities").storage() == arena);
  EXPECT_EQ(e.at("items").as_array().data(), first) << "the listing was copied";
}

TEST(Tables, CapabilitiesAndResourceKinds) {
  EXPECT_EQ(ResourceKindsFor("oci"), (std::vector<std::string>{"container", "image"}));
  for (std::string_view other : {"", "OCI", "weather"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(DefaultCapabilities(other),
              (std::vector<std::string>{"agent.ping", "agent.health", "agent.heartbeat"}));
    EXPECT_TRUE(ResourceKindsFor(other).empty());
  }
}

// What is advertised is what the registered tools do: in the table's order,
// an entry without a tool left out, a tool the table does not know after
// the known ones, and the describing tools never.
TEST(Tables, CapabilitiesAreTheRegisteredToolsInTableOrder) {
  struct Case {
    std::string_view name, service;
    std::vector<std::string> tools, want;
  };
  const std::vector<std::string> agentTools = {"agent.health", "agent.heartbeat",
                                               "agent.identity", "agent.ping", "agent.register"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), agentTools.begin(), agentTools.end());
    return more;
  };
  const std::vector<std::string> ociTools = with(
      {"container.create", "container.delete", "container.get", "container.list",
       "container.preflight", "container.start", "container.stop", "image.inspect", "image.list",
       "image.pull", "image.remove", "registry.probe"});
  const std::vector<std::string> ociAdvertised = {
      "agent.ping",     "agent.health",   "agent.heartbeat", "container.list", "container.get",
      "container.start", "container.stop", "container.create", "container.delete", "image.list",
      "image.inspect",  "image.pull",     "image.remove",    "registry.probe"};
  std::vector<std::string> withHistory = ociTools, historyAdvertised = ociAdvertised;
  withHistory.push_back("image.history");
  historyAdvertised.push_back("image.history");
  std::vector<std::string> withTag = ociTools, tagAdvertised = ociAdvertised;
  withTag.push_back("image.tag");
  tagAdvertised.insert(tagAdvertised.end() - 1, "image.tag");
  const Case cases[] = {
      {"the oci service today", "oci", ociTools, ociAdvertised},
      {"a new tool follows the table", "oci", withHistory, historyAdvertised},
      {"a tool the table names takes its place", "oci", withTag, tagAdvertised},
      {"read-only", "oci",
       with({"container.get", "container.list", "container.preflight", "image.inspect",
             "image.list", "registry.probe"}),
       {"agent.ping", "agent.health", "agent.heartbeat", "container.list", "container.get",
        "image.list", "image.inspect", "registry.probe"}},
      {"another service", "weather", with({"weather.now", "sky.preflight"}),
       {"agent.ping", "agent.health", "agent.heartbeat", "weather.now"}},
      {"nothing registered", "oci", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AdvertisedCapabilities(c.service, c.tools), c.want);
  }
}

TEST(ServerInfo, FifteenEntriesAlwaysPresent) {
  Identity id = sampleIdentity();
  // Shows that an empty value is kept here as "", whereas the identity's own JSON drops an empty
  // fqdn.
  id.FQDN.clear();
  const auto info = MCPServerInfo(id);
  EXPECT_EQ(JSON(info),
            R"({"advertiseSource":"loopback","agentId":"host-1/oci/inst-1",)"
            R"("endpoint":"http://127.0.0.1:9743/mcp/sse?a=1\u0026b=\u003c2\u003e","fqdn":"",)"
            R"("hostId":"host-1","hostname":"web","instanceId":"inst-1",)"
            R"("listen":"127.0.0.1:9743","mcpPath":"/mcp/sse","mcpStreamPath":"/mcp",)"
            R"("name":"quillfen-oci","service":"oci","streamEndpoint":"http://127.0.0.1:9743/mcp",)"
            R"("systemId":"host-1","version":"0.2.20261001.1"})");

  // A blank identity still yields the full set of keys. Compared with the server info, this map
  // has pid and lacks name.
  const auto who = WhoAmI(Identity{});
  EXPECT_EQ(JSON(who),
            R"({"advertiseSource":"","agentId":"","endpoint":"","fqdn":"","hostId":"",)"
            R"("hostname":"","instanceId":"","listen":"","mcpPath":"","mcpStreamPath":"",)"
            R"("pid":0,"service":"","streamEndpoint":"","systemId":"","version":""})");
  // The pid must be a JSON number, although the other entries are strings.
  EXPECT_TRUE(WhoAmI(id).at("pid").is_int64());
}

// Leaves BuildIdentity with no id file, kernel answer, name lookup or interface address, so
// whatever a test does not configure has to come from the fallbacks.
class BuildIdentityTest : public HooksTest {
 protected:
  void SetUp() override {
    // The base set-up runs first so that the hooks assigned below are the ones in force.
    HooksTest::SetUp();
    hooks().hostIDFile = dir.File("missing");
    hooks().readHostUUID = [] { return Result<std::string>(Fail("no sysctl")); };
    hooks().readJailed = [] { return Result<std::string>(Fail("no sysctl")); };
    hooks().resolvConf = dir.File("missing");
    hooks().lookupHost = [](Deadline, std::string_view name) -> Result<std::vector<std::string>> {
      // Wraps ErrNameNotFound so that the failure reads as an unknown name and not as some other
      // lookup error.
      return Fail(Error::Wrap(std::string(name) + ": no such host", ErrNameNotFound));
    };
    // A successful but empty answer, which differs from a failed query.
    hooks().interfaceAddrs = [] { return Result<std::vector<std::string>>(std::vector<std::string>{}); };
  }
};

TEST_F(BuildIdentityTest, ConfiguredValuesWinAndLabelsCarryTheHostID) {
  const auto before = types::NowEpochMs();
  const Identity id = BuildIdentity({.Service = "oci",
                                     .Version = "0.2.20261001.1",
                                     .HostID = "  cfg-host-id\n",
                                     .Hostname = " web ",
                                     .FQDN = " web.example ",
                                     .InstanceID = " inst-9 ",
                                     .Listen = "127.0.0.1:9743",
                                     .Labels = {{"systemId", "spoofed"}, {"rack", "r7"}}});
  EXPECT_EQ(id.SystemID, "cfg-host-id");
  EXPECT_EQ(id.HostID, "cfg-host-id");
  EXPECT_EQ(id.InstanceID, "inst-9");
  EXPECT_EQ(id.AgentID, "cfg-host-id/oci/inst-9");
  EXPECT_EQ(id.Hostname, "web");
  EXPECT_EQ(id.FQDN, "web.example");
  EXPECT_EQ(id.ProtocolVersion, "1");
  EXPECT_EQ(id.MCPPath, "/mcp/sse");
  EXPECT_EQ(id.Endpoint, "http://127.0.0.1:9743/mcp/sse");
  EXPECT_EQ(id.StreamEndpoint, "http://127.0.0.1:9743/mcp");
  EXPECT_EQ(id.AdvertiseSource, "loopback");
  EXPECT_EQ(id.PID, getpid());
  EXPECT_GE(id.StartedAtEpochMs, before);
  EXPECT_EQ(id.Capabilities, DefaultCapabilities("oci")) << "until the tools are registered";
  EXPECT_TRUE(id.Resources.Empty());
  const std::map<std::string, std::string> want = {
      {"systemId", "cfg-host-id"}, {"hostId", "cfg-host-id"}, {"rack", "r7"}};
  EXPECT_EQ(id.Labels, want);
  EXPECT_EQ(logs.Messages().size(), 1u);  // the loopback-only warning
}

// With the probes failing, the system id is the hash of "buildbox", the same literal that the host
// id tests expect, and the FQDN falls back to the plain host name.
TEST_F(BuildIdentityTest, DetectsWhatIsNotConfigured) {
  const IdentityOptions opts{
      .Service = "weather", .Version = "v1", .Hostname = "buildbox", .Path = "/agent/sse"};
  const Identity a = BuildIdentity(opts);
  EXPECT_EQ(a.SystemID, "host-fffbaaf4ab9d1101");
  EXPECT_TRUE(types::ValidID(a.InstanceID)) << a.InstanceID;
  EXPECT_EQ(a.AgentID, "host-fffbaaf4ab9d1101/weather/" + a.InstanceID);
  EXPECT_EQ(a.FQDN, "buildbox");
  EXPECT_EQ(a.MCPPath, "/agent/sse");
  // The stream path is the configured path without its last segment: /agent/sse gives /agent, just
  // as /mcp/sse gives /mcp.
  EXPECT_EQ(a.MCPStreamPath, "/agent");
  // No listen address was given, so there is nothing to advertise, and the log check below expects
  // no warning about it.
  EXPECT_EQ(a.Endpoint, "");
  EXPECT_EQ(a.AdvertiseSource, "");
  EXPECT_EQ(a.Labels, (std::map<std::string, std::string>{{"hostId", "host-fffbaaf4ab9d1101"},
                                                          {"systemId", "host-fffbaaf4ab9d1101"}}));
  const std::string text = JSON(a);
  EXPECT_NE(text.find(R"("capabilities":["agent.ping","agent.health","agent.heartbeat"])"),
            std::string::npos);
  EXPECT_EQ(text.find("resourceKinds"), std::string::npos);
  EXPECT_EQ(text.find("resources"), std::string::npos);
  EXPECT_TRUE(logs.Lines().empty());

  // Same options, second start: the host part must repeat while the instance part is new, which
  // keeps agent ids distinct between runs on one host.
  const Identity b = BuildIdentity(opts);
  EXPECT_EQ(b.SystemID, a.SystemID);  // stable across starts
  EXPECT_NE(b.InstanceID, a.InstanceID);
}

// The text must be in UTC with a Z, and trailing zeros of the fraction are cut, so half a second
// reads .5 and a whole second has no point at all.
TEST(NowRFC3339, UTCWithTrimmedFraction) {
  const std::string now = NowRFC3339();
  EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << now;
}

}  // namespace
}  // namespace quillfen::agent

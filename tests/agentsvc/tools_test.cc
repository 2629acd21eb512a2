/*
 * Checks the text a server gives its clients and the five agent.* tools, run through a real
 * mcp::Registry. The fixture builds a Runtime around a fixed identity and registers the tools; its
 * call helper then dispatches by name and parses the encoded reply. A reporter that counts its own
 * runs shows which tools refresh resources first: ping and health do not, while heartbeat,
 * identity and register do so once per call. A test must call use or useCountingReporter before
 * call, or no tool is registered.
 */
#include "agentsvc/tools.h"

#include <gtest/gtest.h>

#include <regex>

#include "agentsvc/runtime.h"
#include "base/text.h"
#include "testing/await.h"

using quillfen::testenv::Await;

namespace quillfen::agentsvc {
namespace {

constexpr std::string_view ociAddition =
    "Containers: container.list \u2192 get/create/start/stop/delete. "
    "Images: image.list / registry.probe first; pull/remove use reference from list.";
constexpr std::string_view otherAddition = "Use domain *.list tools before mutating resources.";

TEST(ServiceInstructions, PreambleThenTheServiceHint) {
  const std::string other = serviceInstructions("vm");
  // This has to hold before the subtraction below: with text shorter than the hint, the unsigned
  // length would wrap around.
  ASSERT_TRUE(other.ends_with(otherAddition));
  const std::string preamble = other.substr(0, other.size() - otherAddition.size());
  // The shared opening is cut out of the actual text, so its length and a few landmarks pin it
  // here. The count is in bytes, and the dash checked below takes three of them.
  EXPECT_EQ(preamble.size(), 418u);
  EXPECT_TRUE(preamble.starts_with("Always start with agent.ping (auth + which system). "));
  EXPECT_TRUE(preamble.ends_with("enums for constrained fields. "));
  EXPECT_NE(preamble.find("service type \xE2\x80\x94 use systemId"), std::string::npos);

  EXPECT_EQ(serviceInstructions("oci"), preamble + std::string(ociAddition));
  // Spelled as raw UTF-8 bytes, this catches an arrow that was encoded differently, which
  // comparing two literals with the same escape could miss.
  EXPECT_NE(serviceInstructions("oci").find("container.list \xE2\x86\x92 get"), std::string::npos);
  // The service name is matched exactly.
  for (std::string_view service : {"OCI", "oci ", ""})
    EXPECT_EQ(serviceInstructions(service), other) << Quote(service);
}

// A handful of identity fields left empty on purpose: documents must still
// carry the members that are never omitted.
agent::Identity sampleIdentity() {
  // Several values are chosen to be told apart later: version "0.2" differs from the "9.9.9" given
  // at registration, and the start time lies far in the past.
  return agent::Identity{.AgentID = "sys1/oci/inst1",
                         .SystemID = "sys1",
                         .InstanceID = "inst1",
                         .HostID = "sys1",
                         .Hostname = "h1",
                         .Service = "oci",
                         .Version = "0.2",
                         .ProtocolVersion = "1",
                         .Listen = "127.0.0.1:9743",
                         .MCPPath = "/mcp/sse",
                         .PID = 4242,
                         .StartedAtEpochMs = 1700000000000,
                         .Capabilities = {"agent.ping"},
                         .Labels = {{"hostId", "sys1"}, {"systemId", "sys1"}}};
}

// GoogleTest builds a new fixture for each test, so the registry starts empty and the report count
// starts at zero.
class AgentTools : public ::testing::Test {
 protected:
  // A null reporter is allowed and means that the documents carry no resources.
  void use(ResourceReporter reporter) {
    rt_ = std::make_shared<Runtime>(config::AgentConfig{}, sampleIdentity(), std::move(reporter));
    RegisterAgentTools(registry_, rt_, "oci", "9.9.9");
  }
  void useCountingReporter() {
    use([this](Runtime&, const mcp::RequestContext&)
            -> boost::asio::awaitable<agent::ResourceReport> {
      // The running count doubles as the reported image count, so a reply shows which refresh it
      // came from: the third run reports 3 images.
      ++reports_;
      co_return agent::ResourceReport{.Counts = {{"image", reports_}},
                                      .Samples = {{"image", {"alpine"}}}};
    });
  }

  // call runs a tool as dispatch does and reads back the JSON it would send.
  json::object call(std::string_view tool, std::string_view args = "{}") {
    auto got = Await(registry_.Call({}, tool, args));
    EXPECT_TRUE(got.has_value()) << tool << ": " << got.error().Message();
    // A failed call returns an empty object after recording the failure, because reading the
    // missing value would be invalid.
    if (!got) return {};
    auto encoded = EncodeJSON(*got);
    EXPECT_TRUE(encoded.has_value());
    // Going through text lets the tests see the reply as a client would, with number types settled
    // by the parser.
    auto parsed = ParseJSON(*encoded);
    EXPECT_TRUE(parsed.has_value() && parsed->is_object()) << *encoded;
    return parsed && parsed->is_object() ? parsed->as_object() : json::object{};
  }

  mcp::Registry registry_;
  std::shared_ptr<Runtime> rt_;
  int64_t reports_ = 0;
};

TEST_F(AgentTools, ListedInNameOrderWithoutArguments) {
  // Listing runs no tool, so no reporter is needed.
  use(nullptr);
  const std::vector<mcp::Tool> tools = registry_.List();
  std::vector<std::string> names;
  for (const mcp::Tool& t : tools) {
    names.push_back(t.Name);
    SCOPED_TRACE(t.Name);
    EXPECT_EQ(*EncodeJSON(mcp::SortedSchema(*t.InputSchema)),
              R"({"additionalProperties":false,"properties":{},"type":"object"})");
    EXPECT_TRUE(t.Description.ends_with(".\nNo arguments.")) << t.Description;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"agent.health", "agent.heartbeat", "agent.identity",
                                             "agent.ping", "agent.register"}));
  // Indexes 3 and 4 are agent.ping and agent.register in the name order checked just above.
  EXPECT_TRUE(tools[3].Description.starts_with(
      "Liveness check for this host agent.\n\nCall first after connecting"));
  EXPECT_TRUE(tools[4].Description.starts_with(
      "Registration document for the Quillfen control plane.\n\n"));
}

TEST_F(AgentTools, PingDescribesTheProcessWithoutRefreshing) {
  useCountingReporter();
  const json::object got = call("agent.ping");
  EXPECT_EQ(reports_, 0);
  // The exact member count makes an added or dropped field fail here, even one that is not looked
  // at by name.
  EXPECT_EQ(got.size(), 16u);
  EXPECT_EQ(got.at("pong"), json::value(true));
  // Checked first because as_int64 throws when the value is of another kind.
  ASSERT_TRUE(got.at("pid").is_int64());
  EXPECT_EQ(got.at("pid").as_int64(), 4242);
  EXPECT_EQ(got.at("agentId"), "sys1/oci/inst1");
  EXPECT_EQ(got.at("fqdn"), "") << "present even when empty";
  EXPECT_EQ(got.at("version"), "0.2");
}

TEST_F(AgentTools, HealthHasExactlyFiveDetails) {
  useCountingReporter();
  const json::object got = call("agent.health");
  EXPECT_EQ(reports_, 0);
  EXPECT_EQ(got.at("status"), "ok");
  EXPECT_EQ(got.at("service"), "oci");
  EXPECT_EQ(got.at("version"), "9.9.9") << "the runner's version, not the identity's";
  EXPECT_EQ(got.at("hostId"), "sys1");
  // The whole string must match: UTC with a trailing Z, and a fraction of one to nine digits that
  // may be absent.
  EXPECT_TRUE(std::regex_match(std::string(got.at("checkedAt").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z)")))
      << got.at("checkedAt");
  const json::object& details = got.at("details").as_object();
  // Comparing the encoded object fixes the exact set of members, including the endpoint, which
  // stays although it is empty.
  EXPECT_EQ(*EncodeJSON(details),
            R"({"agentId":"sys1/oci/inst1","endpoint":"","hostname":"h1","service":"oci",)"
            R"("systemId":"sys1"})");
}

TEST_F(AgentTools, DigestToolsRefreshFirst) {
  useCountingReporter();
  const json::object beat = call("agent.heartbeat");
  EXPECT_EQ(reports_, 1);
  EXPECT_EQ(beat.at("agentId"), "sys1/oci/inst1");
  EXPECT_EQ(beat.at("resources").at("counts").at("image"), 1);
  // Samples without a report time get the heartbeat's own.
  EXPECT_GT(beat.at("resources").at("reportedAtEpochMs").as_int64(), 0);
  EXPECT_GT(beat.at("ts").as_int64(), 0);

  const json::object first = call("agent.identity");
  const json::object second = call("agent.identity");
  // One run for the heartbeat and one for each identity call: neither result is reused from an
  // earlier refresh.
  EXPECT_EQ(reports_, 3);
  // Facts about the process stay the same between calls; only the resources move on.
  EXPECT_EQ(first.at("instanceId"), second.at("instanceId"));
  EXPECT_EQ(first.at("startedAtEpochMs"), second.at("startedAtEpochMs"));
  EXPECT_EQ(second.at("resources").at("counts").at("image"), 3);
  EXPECT_EQ(second.at("labels").at("systemId"), "sys1");

  const json::object reg = call("agent.register");
  EXPECT_EQ(reports_, 4);
  EXPECT_EQ(reg.at("identity").at("resources").at("counts").at("image"), 4);
  EXPECT_EQ(reg.at("identity").at("protocolVersion"), "1");
  // The outer start time is later than the identity's fixed 1700000000000, so it is not a copy of
  // that field.
  EXPECT_GT(reg.at("startedAtEpochMs").as_int64(), 1700000000000);
  EXPECT_TRUE(reg.at("startedAt").is_string());
}

TEST_F(AgentTools, WithoutReporterNoResourcesMember) {
  use(nullptr);
  for (std::string_view tool : {"agent.heartbeat", "agent.identity"}) {
    SCOPED_TRACE(tool);
    // Without a reporter the member is left out, not sent as null or as an empty object.
    EXPECT_FALSE(call(tool).contains("resources"));
  }
  EXPECT_FALSE(call("agent.register").at("identity").as_object().contains("resources"));
}

TEST_F(AgentTools, ArgumentsOfAnyShapeAreIgnored) {
  useCountingReporter();
  // Five tools times five argument texts, among them an array, a bare string and text that does
  // not parse. A tool that decoded its arguments would fail on some of these.
  for (std::string_view tool : {"agent.ping", "agent.health", "agent.heartbeat",
                                "agent.identity", "agent.register"}) {
    for (std::string_view args : {R"({"undeclared":1})", "[1,2]", R"("text")", "not json", ""}) {
      SCOPED_TRACE(std::string(tool) + " " + std::string(args));
      // The helper returns an empty object for a failed call, so this check also covers errors.
      EXPECT_FALSE(call(tool, args).empty());
    }
  }
}

}  // namespace
}  // namespace quillfen::agentsvc

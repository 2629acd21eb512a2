// The tool catalogue through the registry, as dispatch calls it: containers
// against a scripted jail layer, images against a scripted engine, and the
// resource report built from both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "agentsvc/runtime.h"
#include "agentsvc/tools.h"
#include "mcp/registry.h"
#include "ocitools/catalogue.h"
#include "testing/fake_engine.h"
#include "testing/json_schema.h"
#include "testing/scripted_jails.h"
#include "testing/service_tools.h"
#include "testing/tempdir.h"
#include "testing/await.h"

using quillfen::testenv::Await;

namespace quillfen::ocitools {
namespace {

namespace jail = hostsys::jail;
using testenv::FakeEngine;
using testenv::ScriptedJails;
using namespace std::chrono_literals;

// The id is the jid in decimal, which is what lets a test look up the jail with jid 4 under the id
// "4".
jail::Jail jailNamed(std::string name, int jid) {
  jail::Jail j;
  j.Meta.ID = std::to_string(jid);
  j.Meta.Name = std::move(name);
  j.Status = "active";
  j.JID = jid;
  return j;
}

// Builds the engine's image list by hand: n = 3 gives id0 and id1 named reg/img0:1 and reg/img1:1,
// and id2 with an empty Names array. n = 0 gives "[]".
std::string imageListing(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // Every third image has no name: its sample is its id.
    const std::string names = i % 3 == 2 ? "[]" : "[\"reg/img" + std::to_string(i) + ":1\"]";
    out += "{\"Id\":\"id" + std::to_string(i) + "\",\"Names\":" + names + "}";
  }
  return out + "]";
}

// Wires one catalogue to a scripted jail layer and a fake engine, and reaches its tools through a
// registry as a client would. A test sets up jails_ and the engine's routes, then uses call() and
// reads back both the answer and what the jail layer recorded.
class CatalogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FakeEngine::Start();
    ASSERT_TRUE(started) << started.error().Message();
    engine_ = std::move(*started);
    config::AgentConfig cfg;
    agent::Identity id;
    id.HostID = "host-1";
    id.Hostname = "vm1";
    id.AgentID = "host-1/oci/i";
    // The callback reads catalogue_ at the time of a report, not now. catalogue_ is declared
    // before rt_ and so is destroyed after it, which keeps the reference valid for the runtime's
    // whole life.
    rt_ = std::make_unique<agentsvc::Runtime>(
        cfg, id, [this](agentsvc::Runtime& rt, const mcp::RequestContext& ctx) {
          return catalogue_.Report(rt, ctx);
        });
    // Registration takes the runtime by reference, so rt_ has to exist first, and the endpoint
    // needs the engine already started to have a socket path.
    ASSERT_TRUE(catalogue_.Register(*rt_, registry_, {.Endpoint = "unix://" + engine_->SocketPath()},
                                    {}));
  }
  FakeEngine& engine() { return *engine_; }

  // call runs a tool and answers its JSON, or the error text.
  Result<json::object> call(std::string_view tool, std::string_view args = "{}") {
    return callOn(registry_, tool, args);
  }
  // Encodes the answer and parses it again, so the tests see what a client would read rather than
  // the handler's in-memory value. The answer must be an object, as as_object throws on anything
  // else.
  static Result<json::object> callOn(const mcp::Registry& registry, std::string_view tool,
                                     std::string_view args = "{}") {
    auto got = Await(registry.Call({}, tool, args));
    if (!got) return Fail(got.error());
    auto text = EncodeJSON(*got);  // as dispatch writes it
    if (!text) return Fail(text.error());
    return ParseJSON(*text)->as_object();
  }

  // Must stay declared before catalogue_, whose initializer copies this pointer. Being shared, it
  // lets a test change the jails or read the recorded calls after the catalogue is built.
  std::shared_ptr<ScriptedJails> jails_ = std::make_shared<ScriptedJails>();  // this test's own
  std::unique_ptr<FakeEngine> engine_;  // this test's own
  Catalogue catalogue_{jails_};
  mcp::Registry registry_;
  std::unique_ptr<agentsvc::Runtime> rt_;
};

TEST_F(CatalogueTest, ServesItsToolsBesideNothingElse) {
  std::vector<std::string> names, want;
  for (const mcp::Tool& t : registry_.List()) names.push_back(t.Name);
  // ServiceTools also describes the agent's own tools, which this registry has not been given yet,
  // so they are left out. Whole vectors are compared, which makes an extra tool, a missing one or
  // a different order fail.
  for (const auto& [name, hints] : testenv::ServiceTools)
    if (!name.starts_with("agent.")) want.push_back(name);
  EXPECT_EQ(names, want);
}

// Every tool publishes the shape of its answer, and its real answers, the
// one of an engine that is down included, have that shape.
TEST_F(CatalogueTest, EveryToolAnswersInTheShapeItPublishes) {
  // The agent tools join the same registry so that their answers are checked too. Their runtime
  // has no report callback and shares only the identity of rt_.
  agentsvc::RegisterAgentTools(registry_, std::make_shared<agentsvc::Runtime>(
                                              config::AgentConfig{}, rt_->ID(), nullptr),
                               "oci", "test");
  jails_->Jails = {jailNamed("oci.web", 4)};
  // Holds arguments just for the tools that need them; a tool not named here is called with "{}".
  const std::map<std::string, std::string> args = {
      {"container.get", R"({"id":"oci.web"})"},
      {"container.create", R"({"name":"web","path":"/jails/web"})"},
      {"container.start", R"({"id":"oci.web"})"},
      {"container.stop", R"({"id":"oci.web"})"},
      {"container.delete", R"({"id":"oci.web"})"},
      {"container.preflight", R"({"action":"delete"})"},
      {"image.history", R"({"id":"reg/img0:1"})"},
      {"image.inspect", R"({"id":"reg/img0:1"})"},
      {"image.pull", R"({"reference":"reg/img0:1"})"},
      {"image.remove", R"({"id":"reg/img0:1"})"},
  };
  // A lambda, because a failed ASSERT returns from the enclosing function: a failing tool ends its
  // own check, and the loop goes on to the next one.
  const auto answersInShape = [&](const mcp::Tool& t) {
    SCOPED_TRACE(t.Name);
    ASSERT_NE(t.OutputSchema, nullptr) << "no output schema";
    auto it = args.find(t.Name);
    auto got = call(t.Name, it == args.end() ? "{}" : it->second);
    ASSERT_TRUE(got) << got.error().Message();
    // SchemaViolation answers an empty string when the value fits, otherwise a description that
    // lands in the failure message.
    EXPECT_EQ(testenv::SchemaViolation(*t.OutputSchema, *got), "") << *EncodeJSON(*got);
  };
  engine().Route("GET", "/libpod/_ping", {.Status = 200, .Body = "OK"});
  engine().Route("GET", "/v5.0.0/libpod/images/json", {.Body = imageListing(3)});
  // An image reference is one path segment for the engine, so its slash and colon are
  // percent-encoded: reg/img0:1 becomes reg%2Fimg0%3A1.
  engine().Route("GET", "/v5.0.0/libpod/images/reg%2Fimg0%3A1/json",
                 {.Body = R"({"Id":"id0","Names":["reg/img0:1"],"Size":42,"Os":"linux"})"});
  // The first entry has Tags set to null, and the second lacks Tags and Comment altogether, so the
  // published shape has to hold for both forms.
  engine().Route("GET", "/v5.0.0/libpod/images/reg%2Fimg0%3A1/history",
                 {.Body = R"([{"Id":"id0","Created":1798872690,"CreatedBy":"/bin/sh -c x",)"
                          R"("Tags":null,"Size":10240,"Comment":""},)"
                          R"({"Id":"<missing>","Created":1,"CreatedBy":"","Size":0}])"});
  engine().Route("POST", "/v5.0.0/libpod/images/pull?reference=reg%2Fimg0%3A1",
                 {.Status = 200, .Body = "{\"stream\":\"done\\n\"}\n"});
  engine().Route("DELETE", "/v5.0.0/libpod/images/reg%2Fimg0%3A1", {.Status = 200, .Body = "{}"});
  const std::vector<mcp::Tool> tools = registry_.List();
  ASSERT_FALSE(tools.empty());
  for (const mcp::Tool& t : tools) answersInShape(t);

  // From here on engine() would dereference a null pointer, so no route can be set any more. The
  // two tools called below must still succeed and keep to their shape.
  engine_.reset();  // the engine goes away: the probe says so in its answer
  for (const mcp::Tool& t : tools)
    if (t.Name == "registry.probe" || t.Name == "container.list") answersInShape(t);
}

TEST_F(CatalogueTest, EveryToolOfTheServiceListsTruthfulHints) {
  agentsvc::RegisterAgentTools(registry_, std::make_shared<agentsvc::Runtime>(
                                              config::AgentConfig{}, agent::Identity{}, nullptr),
                               "oci", "test");
  const auto& want = testenv::ServiceTools;
  const std::vector<mcp::Tool> tools = registry_.List();
  // Equal sizes, together with the contains check on each tool below, mean the two sets of names
  // are the same.
  ASSERT_EQ(tools.size(), want.size());
  for (const mcp::Tool& t : tools) {
    SCOPED_TRACE(t.Name);
    ASSERT_TRUE(want.contains(t.Name));
    const testenv::ToolHints& w = want.at(t.Name);
    // As tools/list writes it.
    const json::object listed = json::value_from(t).as_object();
    ASSERT_TRUE(listed.contains("annotations"));
    const json::object& got = listed.at("annotations").as_object();
    // The hints are compared in their JSON form, so a wrong key name fails just as a wrong value
    // does.
    EXPECT_EQ(got.at("title"), json::value(w.title));
    EXPECT_EQ(got.at("readOnlyHint"), json::value(w.readOnly));
    EXPECT_EQ(got.at("destructiveHint"), json::value(w.destructive));
    EXPECT_EQ(got.at("idempotentHint"), json::value(w.idempotent));
    EXPECT_EQ(got.at("openWorldHint"), json::value(w.openWorld));
  }
  // A read-only server keeps the agent tools and the ones that look.
  const auto looking = std::ranges::count_if(want, [](const auto& w) { return w.second.readOnly; });
  // RetainReadOnly answers how many tools it removed, so the expected number is all tools less the
  // read-only ones.
  EXPECT_EQ(registry_.RetainReadOnly(), want.size() - static_cast<size_t>(looking));
  EXPECT_EQ(registry_.List().size(), static_cast<size_t>(looking));
}

TEST_F(CatalogueTest, ContainerListingIsStampedAndNeverNull) {
  auto empty = call("container.list");
  ASSERT_TRUE(empty) << empty.error().Message();
  // With no jails at all, items must be an empty array, since a client that iterates over it would
  // trip on null.
  EXPECT_EQ(EncodeJSON(empty->at("items")).value(), "[]");
  EXPECT_EQ(empty->at("count").as_int64(), 0);
  EXPECT_EQ(empty->at("kind").as_string(), "container");

  // Three jails, but "web" lacks the oci prefix and is not a container, which leaves two. Both
  // "oci.b" and "oci-a" count, so the character after the prefix may be a dot or a dash.
  jails_->Jails = {jailNamed("web", 1), jailNamed("oci.b", 2), jailNamed("oci-a", 3)};
  auto listed = call("container.list");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at("count").as_int64(), 2);
  // The items follow the order of the jail layer, as "oci.b" comes before "oci-a". Each one is
  // stamped with the host id and host name from the runtime's identity.
  EXPECT_EQ(EncodeJSON(listed->at("items")).value(),
            R"([{"id":"2","name":"oci.b","hostId":"host-1","host":"vm1","image":"jail","status":"active"},)"
            R"({"id":"3","name":"oci-a","hostId":"host-1","host":"vm1","image":"jail","status":"active"}])");
}

TEST_F(CatalogueTest, ContainerCalls) {
  jails_->Jails = {jailNamed("oci.web", 4)};
  struct Case {
    std::string tool, args;
    std::string wantError;  // empty: success
  };
  // A get accepts the full jail name or the jid as text, but not the short name: "web" is not
  // found although "oci.web" exists. The stop case does pass the short name, and spells its key
  // "ID" to show that the case of the key does not matter.
  const Case cases[] = {
      {"container.get", R"({"id":"oci.web"})", ""},
      {"container.get", R"({"id":"4"})", ""},
      {"container.get", R"({"id":"web"})", "container \"web\" not found"},
      {"container.get", "{}", "id required"},
      {"container.start", R"({"id":"oci.web"})", ""},
      {"container.start", R"({"id":"nope"})", "container \"nope\" not found"},
      {"container.stop", R"({"ID":"web"})", ""},
      {"container.delete", R"({"id":5})", "?"},  // the reader's type error, passed on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    auto got = call(c.tool, c.args);
    if (c.wantError.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      ASSERT_FALSE(got);
      if (c.wantError != "?") {
        EXPECT_EQ(got.error().Message(), c.wantError);
      }
    }
  }
  // The one stop in the table asked for "web", yet the jail layer was told to stop "oci.web": the
  // prefix is added on the way.
  EXPECT_EQ(jails_->Stopped, std::vector<std::string>{"oci.web"});

  auto start = call("container.start", R"({"id":"oci.web"})");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->at("task").at("action").as_string(), "container.start");
  EXPECT_EQ(start->at("task").at("note").as_string(), "oci.web");
  EXPECT_EQ(start->at("agent").at("hostId").as_string(), "host-1");
}

TEST_F(CatalogueTest, CreateAsksForThePrefixedNameAndReportsTheLayersName) {
  // Makes the jail layer report another name than the one requested, so the checks below can tell
  // which of the two the answer carries.
  jails_->ReportedName = "oci.web-as-reported";
  auto made = call("container.create", R"({"name":"web","path":"/jails/web","hostname":"w"})");
  ASSERT_TRUE(made) << made.error().Message();
  ASSERT_EQ(jails_->Created.size(), 1u);
  // The caller's "web" is turned into "oci.web" before it reaches the jail layer.
  EXPECT_EQ(jails_->Created[0].Name, "oci.web");
  EXPECT_EQ(jails_->Created[0].Path, "/jails/web");
  EXPECT_EQ(jails_->Created[0].Hostname, "w");
  // Nothing in the arguments asks for this: the tool sets it itself, as a jail without processes
  // would otherwise not stay.
  EXPECT_TRUE(jails_->Created[0].Persist);
  EXPECT_EQ(made->at("container").at("name").as_string(), "oci.web-as-reported");
  EXPECT_EQ(made->at("container").at("hostId").as_string(), "host-1");
  EXPECT_EQ(made->at("task").at("note").as_string(), "oci.web-as-reported");
  EXPECT_EQ(made->at("task").at("status").as_string(), "accepted");

  jails_->Failure = Error::New("hostsys/jail: create \"oci.x\": boom");
  auto failed = call("container.create", R"({"name":"x","path":"/p"})");
  ASSERT_FALSE(failed);
  // Compares the error's identity rather than its text, so added context would pass but a replaced
  // error would not.
  EXPECT_TRUE(failed.error().Is(*jails_->Failure));
}

// A catalogue reaches the jails it was built with, under the parent
// settings of its registration, and no other catalogue's.
TEST_F(CatalogueTest, ContainersAreTheJailsOfTheCatalogueUnderItsParentSettings) {
  // Two jail layers with one differently named jail each, so any call that strays to the wrong
  // catalogue shows in the name it returns.
  auto own = std::make_shared<ScriptedJails>();
  own->Jails = {jailNamed("oci.own", 1)};
  jails_->Jails = {jailNamed("oci.fixture", 2)};
  Catalogue other(own);
  mcp::Registry registry;
  const hostsys::oci::ParentSettings parent{.ChildrenMax = 9, .Create = false};
  ASSERT_TRUE(other.Register(*rt_, registry, {.Endpoint = engine().SocketPath()}, parent));

  // Answers the error text for a failed listing, so the comparison shows the reason. An empty
  // listing would throw at at(0).
  const auto firstName = [](const Result<json::object>& listed) {
    return listed ? std::string(listed->at("items").as_array().at(0).at("name").as_string())
                  : listed.error().Message();
  };
  EXPECT_EQ(firstName(callOn(registry, "container.list")), "oci.own");
  EXPECT_EQ(firstName(call("container.list")), "oci.fixture");

  ASSERT_TRUE(callOn(registry, "container.create", R"({"name":"web","path":"/p"})"));
  // The create went to the second catalogue, so the fixture's own jail layer must have recorded
  // nothing.
  EXPECT_TRUE(jails_->Created.empty());
  ASSERT_EQ(own->Created.size(), 1u);
  ASSERT_TRUE(own->Created[0].Parent.has_value());
  // The settings given at registration travel with each create request: ChildrenMax 9 arrives as
  // it is, and Create = false arrives as CreateMissing = false.
  EXPECT_EQ(own->Created[0].Parent->ChildrenMax, 9);
  EXPECT_FALSE(own->Created[0].Parent->CreateMissing);

  // With creation turned off and no "oci" jail in the second layer, the text has to give the
  // command to run by hand, and its children.max=9 comes from the same settings.
  EXPECT_EQ(other.DescribeParent(parent).Text,
            "\"oci\" missing, and jail.createParent is false: container.create fails until it is "
            "made by hand: jail -c name=oci persist children.max=9 path=/");
  // A single lookup of the parent covers the create and the description together.
  EXPECT_EQ(own->LookedUp, std::vector<std::string>{"oci"});
  EXPECT_TRUE(jails_->LookedUp.empty());
}

TEST_F(CatalogueTest, ImageToolsWithAnEngine) {
  engine().Route("GET", "/v5.0.0/libpod/images/json", {.Body = "[]"});
  auto none = call("image.list");
  ASSERT_TRUE(none);
  EXPECT_EQ(EncodeJSON(none->at("items")).value(), "[]");
  EXPECT_EQ(none->at("count").as_int64(), 0);

  // Setting the same route again replaces its earlier answer, so the listing changes from none to
  // two without a new engine.
  engine().Route("GET", "/v5.0.0/libpod/images/json", {.Body = imageListing(2)});
  auto two = call("image.list");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->at("count").as_int64(), 2);
  EXPECT_EQ(two->at("items").as_array()[0].at("hostId").as_string(), "host-1");

  auto inspected = call("image.inspect", R"({"id":"reg/img0:1"})");
  ASSERT_TRUE(inspected) << inspected.error().Message();
  // Here items is a single object, not an array as in image.list, and it carries the same host
  // stamp.
  EXPECT_EQ(inspected->at("items").at("id").as_string(), "id0");
  EXPECT_EQ(inspected->at("items").at("host").as_string(), "vm1");

  // Missing arguments are refused with different messages: remove asks for an id, while the error
  // for pull comes with the prefix of the engine layer.
  EXPECT_EQ(call("image.remove", "{}").error().Message(), "id required");
  EXPECT_EQ(call("image.pull", "{}").error().Message(), "ociapi: pull reference required");

  engine().Route("DELETE", "/v5.0.0/libpod/images/reg%2Fimg0%3A1", {.Status = 200, .Body = "{}"});
  auto removed = call("image.remove", R"({"id":"reg/img0:1"})");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_EQ(removed->at("task").at("note").as_string(), "reg/img0:1");

  // The engine answers, but not to a ping: ok false, and why.
  auto probe = call("registry.probe", R"({"url":"ignored"})");
  ASSERT_TRUE(probe);
  // Position 1 is right after the opening brace, so this checks that agent is the first key
  // written.
  EXPECT_EQ(EncodeJSON(json::value(*probe)).value().find("\"agent\":"), 1u);
  EXPECT_FALSE(probe->at("ok").as_bool());
  EXPECT_EQ(probe->at("backend").as_string(), "podman");
  // The probe reports on the configured engine, as the socket path shows, and disregards the url
  // argument.
  EXPECT_EQ(probe->at("error").as_string(), "podman: ping failed at " + engine().SocketPath());
  // The ping is made anew by each probe, so the same catalogue turns from failing to ok as soon as
  // this route answers.
  engine().Route("GET", "/libpod/_ping", {.Status = 200, .Body = "OK"});
  auto up = call("registry.probe");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->at("ok").as_bool());
  EXPECT_FALSE(up->contains("error"));
}

TEST_F(CatalogueTest, PreflightAlwaysGo) {
  // No jail is set up in this test, so the id names nothing that exists, and the answer is still
  // viable, with a lifetime of 30000 ms or 30 s.
  auto go = call("container.preflight", R"({"action":"delete","id":"anything"})");
  ASSERT_TRUE(go);
  EXPECT_TRUE(go->at("preflight").at("viable").as_bool());
  EXPECT_EQ(go->at("preflight").at("ttlMs").as_int64(), 30000);
}

TEST_F(CatalogueTest, ResourceReportCountsAndSamples) {
  // "web" is left out and "oci_c" is counted, so an underscore after the prefix works as well as a
  // dot, and the count is 3.
  jails_->Jails = {jailNamed("oci.a", 1), jailNamed("web", 2), jailNamed("oci.b", 3),
            jailNamed("oci_c", 4)};
  engine().Route("GET", "/v5.0.0/libpod/images/json", {.Body = imageListing(10)});
  const agent::ResourceReport full = Await(rt_->RefreshResources({}));
  // The count covers all ten images, while the samples below stop at eight. Images 2 and 5 have no
  // name and are sampled by id; image 8 is nameless too but falls beyond the limit.
  EXPECT_EQ(full.Counts, (std::map<std::string, int64_t>{{"container", 3}, {"image", 10}}));
  EXPECT_EQ(full.Samples.at("container"), (std::vector<std::string>{"oci.a", "oci.b", "oci_c"}));
  EXPECT_EQ(full.Samples.at("image"),
            (std::vector<std::string>{"reg/img0:1", "reg/img1:1", "id2", "reg/img3:1",
                                      "reg/img4:1", "id5", "reg/img6:1", "reg/img7:1"}));

  // Neither side readable: zero counts and empty lists, never absent.
  jails_->Failure = Error::New("hostsys/jail: unavailable");
  engine().Route("GET", "/v5.0.0/libpod/images/json", {.Status = 500});
  const agent::ResourceReport empty = Await(catalogue_.Report(*rt_, {}));
  EXPECT_EQ(empty.Counts, (std::map<std::string, int64_t>{{"container", 0}, {"image", 0}}));
  EXPECT_EQ(empty.Samples,
            (std::map<std::string, std::vector<std::string>>{{"container", {}}, {"image", {}}}));
  // The report is taken straight from the catalogue here, not through the runtime's refresh, and
  // carries no time of its own.
  EXPECT_EQ(empty.ReportedAtEpochMs, 0);
}

// A catalogue of its own on the same runtime, with the engine `settings` name.
struct OtherCatalogue {
  Catalogue catalogue{std::make_shared<ScriptedJails>()};
  mcp::Registry registry;
  // Uses EXPECT because ASSERT returns from its function, which a constructor does not allow. The
  // runtime is taken by reference and has to outlive this object.
  OtherCatalogue(agentsvc::Runtime& rt, EngineSettings settings) {
    EXPECT_TRUE(catalogue.Register(rt, registry, std::move(settings), {}));
  }
};

TEST_F(CatalogueTest, TheEngineIsOpenedOnceAndItsFailureKept) {
  testenv::TempDir dir("qfcat");
  const std::string socket = dir.File("engine.sock");
  // Registering succeeds although nothing exists at the socket path yet: the engine is opened by
  // the first call that needs it.
  OtherCatalogue other(*rt_, {.Endpoint = "unix://" + socket});
  const std::string missing = "ociapi: no OCI backend available (tried podman at unix://" +
                              socket + "): podman socket " + socket + ": stat " + socket +
                              ": no such file or directory";
  // This call makes the one attempt to open the engine, and its error is what the catalogue keeps.
  EXPECT_EQ(callOn(other.registry, "image.inspect", R"({"id":"x"})").error().Message(), missing);

  // The socket appears: this catalogue keeps its answer until a restart.
  std::filesystem::create_symlink(engine().SocketPath(), socket);
  engine().Route("GET", "/libpod/_ping", {.Status = 200, .Body = "OK"});
  // The socket now leads to a working engine, so the same text as before can only come from the
  // kept failure, not from a new attempt.
  EXPECT_EQ(callOn(other.registry, "image.remove", R"({"id":"x"})").error().Message(), missing);
  // Unlike inspect and remove, the listing does not pass the failure on but answers an empty list,
  // so a host without an engine still lists.
  auto listed = callOn(other.registry, "image.list");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->at("count").as_int64(), 0);
  auto probe = callOn(other.registry, "registry.probe");
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->at("ok").as_bool());
  EXPECT_EQ(probe->at("error").as_string(), missing);
  // No engine was opened, so there is no backend to name and the key is left out rather than
  // written empty.
  EXPECT_FALSE(probe->contains("backend"));

  // A catalogue made now finds it: the engine is the catalogue's, not the process's.
  OtherCatalogue fresh(*rt_, {.Endpoint = "unix://" + socket});
  auto up = callOn(fresh.registry, "registry.probe");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->at("ok").as_bool());
}

TEST_F(CatalogueTest, TheEngineTakesItsDriverAndTimeoutFromTheRegistration) {
  // The driver name is trimmed and lowercased before the lookup, as " Docker " shows up as
  // "docker" in the error. The endpoint is a working one, so the driver alone causes the failure.
  OtherCatalogue docker(*rt_, {.Driver = " Docker ", .Endpoint = engine().SocketPath()});
  const std::string unknown = "ociapi: unknown driver \"docker\" (registered: podman)";
  EXPECT_EQ(callOn(docker.registry, "image.pull", R"({"reference":"r:1"})").error().Message(),
            unknown);
  EXPECT_EQ(callOn(docker.registry, "image.list")->at("count").as_int64(), 0);
  EXPECT_EQ(callOn(docker.registry, "registry.probe")->at("error").as_string(), unknown);

  // Each request without a route of its own now waits 1500 ms, five times the 300 ms given to the
  // next catalogue, so the call has to end by its timeout and not by an answer.
  engine().Default({.Body = "[]", .Stall = 1500ms});
  OtherCatalogue hasty(*rt_, {.Endpoint = engine().SocketPath(), .Timeout = 300ms});
  auto inspected = callOn(hasty.registry, "image.inspect", R"({"id":"x"})");
  ASSERT_FALSE(inspected);
  // Only the end of the message is compared, as it states the configured bound; the actual text is
  // printed if it differs.
  EXPECT_TRUE(inspected.error().Message().ends_with(": timed out: 300ms is the bound of the whole engine call"))
      << inspected.error().Message();
}

TEST(EngineSettings, FromTheEnvironmentAndTheConfiguration) {
  ::setenv("QUILLFEN_OCI_DRIVER", "libpod", 1);
  ::setenv("QUILLFEN_OCI_ENDPOINT", "unix:///run/x.sock", 1);
  config::AgentConfig cfg;
  cfg.Engine.TimeoutSec = 5;
  // Driver and endpoint come from the environment, while the timeout comes from the configuration,
  // where TimeoutSec = 5 turns into five seconds.
  EngineSettings got = EngineSettingsFor(cfg);
  EXPECT_EQ(got.Driver, "libpod");
  EXPECT_EQ(got.Endpoint, "unix:///run/x.sock");
  EXPECT_EQ(got.Timeout, 5s);

  ::unsetenv("QUILLFEN_OCI_DRIVER");
  ::unsetenv("QUILLFEN_OCI_ENDPOINT");
  // The variables belong to the whole process, so they are removed before this second reading.
  // Without them driver and endpoint are empty, and a default configuration gives a timeout of 30
  // s.
  got = EngineSettingsFor(config::AgentConfig{});
  EXPECT_EQ(got.Driver, "");
  EXPECT_EQ(got.Endpoint, "");
  EXPECT_EQ(got.Timeout, 30s);
}

}  // namespace
}  // namespace quillfen::ocitools

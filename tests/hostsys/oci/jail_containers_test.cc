// The container rules, against a scripted jail layer (to see exactly what
// reaches the layer) and against the emulated layer itself.
#include "hostsys/oci/oci.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "testing/scripted_jails.h"

namespace quillfen::hostsys::oci {
namespace {

namespace fs = std::filesystem;

// Tests compare this text rather than fields, so they pin the key names, their order and which
// unset fields are left out as well as the values.
std::string jsonOf(const domain::Container& c) { return *EncodeJSON(json::value_from(c)); }

// Keeps the list's order, so comparing the result checks the order of the containers along with
// which ones are there.
std::vector<std::string> namesOf(const std::vector<domain::Container>& cs) {
  std::vector<std::string> names;
  for (const auto& c : cs) names.push_back(c.Meta.Name);
  return names;
}

// Sets only the ID, name and status; JID and path keep their defaults. The ID is free text here,
// not derived from a JID, which lets a test give one jail another jail's name as its ID.
jail::Jail jailNamed(std::string name, std::string id, std::string status = "active") {
  jail::Jail j;
  j.Meta.ID = std::move(id);
  j.Meta.Name = std::move(name);
  j.Status = std::move(status);
  return j;
}

// The fourth byte decides: "oci" must be followed by a dot, a dash or an underscore. Nothing need
// follow it, so "oci." passes, while "oci" is a byte short, "ocix" has the wrong fourth byte and "
// oci.web" is shifted by a blank.
TEST(IsOCIName, FirstFourBytesExactlyAndCaseSensitive) {
  struct Case {
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {"oci.", true},     {"oci.web", true},  {"oci-web", true},  {"oci_web", true},
      {"", false},        {"oci", false},     {"ocix", false},    {"ociweb", false},
      {"web", false},     {"Oci.web", false}, {"OCI.web", false}, {"oci/web", false},
      {" oci.web", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isOCIName(c.name), c.want);
  }
}

// Substitute runs the rules against a scripted jail layer of its own.
class Substitute : public ::testing::Test {
 protected:
  // under answers the containers over this test's layer with other parent settings.
  Containers under(ParentSettings s) const { return Containers(layer, s); }

  // Declared before containers because members are initialized in declaration order and containers
  // takes this pointer. Both then refer to one scripted layer, so what a test sets here is what
  // the rules see, and what they send is recorded here.
  std::shared_ptr<testenv::ScriptedJails> layer = std::make_shared<testenv::ScriptedJails>();
  const Containers containers{layer, {}};
};

// Create and Stop have to map a name alike, or a container created as "web" could not be stopped
// as "web". The match is case-sensitive, so "OCI.web" counts as unprefixed and becomes
// "oci.OCI.web".
TEST_F(Substitute, CreateAndStopPrefixNamesThatLackAnOCIPrefix) {
  struct Case {
    std::string_view name, want;
  };
  const Case cases[] = {
      {"web", "oci.web"},         {"oci.web", "oci.web"}, {"oci-web", "oci-web"},
      {"oci_web", "oci_web"},     {"OCI.web", "oci.OCI.web"},
      {"ocix", "oci.ocix"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = containers.Create(c.name, "/jails/root", "box.example");
    ASSERT_TRUE(made.has_value());
    // The layer is shared by all cases of the loop, so only the newest record belongs to the call
    // just made.
    const jail::CreateSpec& spec = layer->Created.back();
    EXPECT_EQ(spec.Name, c.want);
    EXPECT_EQ(spec.Path, "/jails/root");
    EXPECT_EQ(spec.Hostname, "box.example");
    EXPECT_TRUE(spec.Persist);
    // The id "7" is the scripted layer's answer. Path and hostname went into the spec but do not
    // show in the container, and the image is the fixed word "jail".
    EXPECT_EQ(jsonOf(*made),
              "{\"id\":\"7\",\"name\":\"" + std::string(c.want) +
                  "\",\"image\":\"jail\",\"status\":\"active\"}");

    ASSERT_TRUE(containers.Stop(c.name).has_value());
    EXPECT_EQ(layer->Stopped.back(), c.want);
  }
}

// Only "oci." names are child jails; they carry the configured parent rule.
TEST_F(Substitute, CreateCarriesTheParentRuleForOciDotNames) {
  // The rule is chosen from the prefixed name: "web" becomes "oci.web", whose part before the dot
  // is the parent "oci". With default settings the parent may be made and gets room for 256
  // children.
  ASSERT_TRUE(containers.Create("web", "/r", ""));
  ASSERT_TRUE(layer->Created.back().Parent.has_value());
  EXPECT_EQ(layer->Created.back().Parent->Name, "oci");
  EXPECT_EQ(layer->Created.back().Parent->ChildrenMax, 256);
  EXPECT_TRUE(layer->Created.back().Parent->CreateMissing);

  // A second Containers over the same layer, so its create lands in the same record. ChildrenMax
  // is handed on as it is, and Create becomes the rule's CreateMissing.
  ASSERT_TRUE(under({.ChildrenMax = 8, .Create = false}).Create("oci.db", "/r", ""));
  EXPECT_EQ(layer->Created.back().Parent->ChildrenMax, 8);
  EXPECT_FALSE(layer->Created.back().Parent->CreateMissing);

  // A dot separates parent from child in a jail name, so these two are containers by prefix yet
  // top-level jails, and a parent rule would have nothing to apply to.
  for (const char* flat : {"oci-web", "oci_web"}) {
    ASSERT_TRUE(containers.Create(flat, "/r", ""));
    EXPECT_FALSE(layer->Created.back().Parent.has_value()) << flat;
  }
}

TEST_F(Substitute, RefusalsOverTheParentNameTheirSetting) {
  struct Case {
    Error layer;
    std::string want;
  };
  // The hint in parentheses is picked by the kind of error, ErrParentMissing or ErrParentFull, not
  // by its text. The third case speaks of the jail "oci" too, but is of neither kind and comes
  // back without a hint.
  const Case cases[] = {
      {Error::Wrap("hostsys/jail: create \"oci.web\": parent jail \"oci\" does not exist; make "
                   "it by hand: jail -c name=oci persist children.max=256 path=/",
                   jail::ErrParentMissing),
       "hostsys/jail: create \"oci.web\": parent jail \"oci\" does not exist; make it by hand: "
       "jail -c name=oci persist children.max=256 path=/ (jail.createParent is false, so the "
       "agent does not)"},
      {Error::Wrap("hostsys/jail: create \"oci.web\": parent jail \"oci\" is full: children.cur 2 "
                   "of children.max 2; raise it by hand: jail -m name=oci children.max=256",
                   jail::ErrParentFull),
       "hostsys/jail: create \"oci.web\": parent jail \"oci\" is full: children.cur 2 of "
       "children.max 2; raise it by hand: jail -m name=oci children.max=256 (the agent never "
       "raises it; jail.parentChildrenMax is the limit it gives a parent it makes)"},
      {Error::New("hostsys/jail: create \"oci.web\": jail \"oci\" not found"),
       "hostsys/jail: create \"oci.web\": jail \"oci\" not found"},
  };
  for (const Case& c : cases) {
    // The bare layer is the fixture's scripted layer, while c.layer is the error it shall answer.
    // The Is check below shows that adding a hint keeps the original error as the cause.
    layer->Failure = c.layer;
    auto got = containers.Create("web", "/r", "");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
    EXPECT_TRUE(got.error().Is(c.layer));
  }
}

TEST_F(Substitute, DescribeParentSaysWhetherACreateWouldPass) {
  struct Case {
    const char* label;
    jail::Family family;
    ParentSettings settings;
    bool ready;
    std::string text;
  };
  // Ready means that a create would get past the parent: it is missing but may be made, or present
  // with children left. A default Family stands for a missing parent. For a present one the limit
  // shown is its own, not the setting, and 0 of 0 counts as full.
  const Case cases[] = {
      {"missing, made on demand", jail::Family{}, {}, true,
       "\"oci\" missing; the first container.create makes it (children.max 256)"},
      {"missing, only required", jail::Family{}, {.ChildrenMax = 16, .Create = false}, false,
       "\"oci\" missing, and jail.createParent is false: container.create fails until it is "
       "made by hand: jail -c name=oci persist children.max=16 path=/"},
      {"present with room", jail::Family{.JID = 3, .ChildrenCur = 2, .ChildrenMax = 256}, {},
       true, "\"oci\" present (jid 3): 2 of children.max 256 in use"},
      {"present and full", jail::Family{.JID = 3, .ChildrenCur = 0, .ChildrenMax = 0}, {}, false,
       "\"oci\" present (jid 3): 0 of children.max 0 in use; full: container.create fails "
       "until children.max is raised by hand"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    layer->Family = c.family;
    const ParentState got = under(c.settings).DescribeParent();
    EXPECT_EQ(got.Ready, c.ready);
    EXPECT_EQ(got.Text, c.text);
  }
  EXPECT_EQ(layer->LookedUp.back(), "oci");
  // A failed lookup is neither missing nor present. DescribeParent has no error result, so the
  // failure goes into the text and the state is not ready.
  layer->Failure = Error::New("hostsys/jail: broke");
  EXPECT_EQ(containers.DescribeParent().Text, "\"oci\" unknown: hostsys/jail: broke");
  EXPECT_FALSE(containers.DescribeParent().Ready);
}

TEST_F(Substitute, ListKeepsOCIJailsInOrderAndCarriesTheirWholeMeta) {
  EXPECT_TRUE(containers.List()->empty());  // no jails at all

  // IDs count up from 1 in list order, so "oci-a", the fifth name, gets "5". The parent "oci" and
  // "ocix" both lack a full prefix and must drop out.
  for (const char* name : {"oci", "ocix", "oci.", "web", "oci-a", "Oci.web", "oci_b"})
    layer->Jails.push_back(jailNamed(name, std::to_string(layer->Jails.size() + 1)));
  // Index 4 is "oci-a", the second of the three jails kept, hence index 1 in the result. A dying
  // jail is still listed, with its status handed on.
  layer->Jails[4].Status = "dying";
  layer->Jails[4].Meta.HostID = "host-1";
  layer->Jails[4].Meta.Tags = {"t1"};
  layer->Jails[4].Meta.CreatedAt = 42;
  layer->Jails[4].JID = 5;
  layer->Jails[4].Path = "/jails/a";  // the layer's own fields stay behind

  auto got = containers.List();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(namesOf(*got), (std::vector<std::string>{"oci.", "oci-a", "oci_b"}));
  EXPECT_EQ(jsonOf((*got)[1]),
            "{\"id\":\"5\",\"name\":\"oci-a\",\"hostId\":\"host-1\",\"tags\":[\"t1\"],"
            "\"createdEpochMs\":42,\"image\":\"jail\",\"status\":\"dying\"}");
}

TEST_F(Substitute, GetComparesIDThenNameExactlyPerContainer) {
  // The second jail's ID equals the first one's name. A search through all IDs before any name
  // would answer "oci.b" for "oci.a"; going container by container answers the first.
  layer->Jails = {jailNamed("oci.a", "1"), jailNamed("oci.b", "oci.a"),
                  jailNamed("oci.web", "3"), jailNamed("web", "web")};
  struct Case {
    std::string_view id;
    std::string_view wantName;  // empty: not found
  };
  const Case cases[] = {
      {"1", "oci.a"},
      {"oci.a", "oci.a"},  // the first container's name before the second one's ID
      {"oci.b", "oci.b"},
      {"3", "oci.web"},
      {"web", ""},  // no prefix is added, and the jail "web" is no container
      {"OCI.a", ""},
      {"we\"b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = containers.Get(c.id);
    if (c.wantName.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "container " + Quote(c.id) + " not found");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Meta.Name, c.wantName);
    }
  }
  // The loop builds its expected text with Quote itself, so this literal is what pins the escaping
  // of a quote mark.
  EXPECT_EQ(containers.Get("we\"b").error().Message(), "container \"we\\\"b\" not found");
}

TEST_F(Substitute, JailLayerErrorsPassThroughUnchanged) {
  layer->Jails = {jailNamed("oci.web", "1")};
  // The jail wanted by Get is in the list, so a swallowed error would show up as a found
  // container.
  layer->Failure = Error::New("hostsys/jail: list: the layer broke");
  const Error errs[] = {
      containers.List().error(),
      containers.Get("oci.web").error(),  // the layer's error, not "not found"
      containers.Create("web", "/r", "").error(),
      containers.Stop("web").error(),
  };
  for (const Error& e : errs) {
    EXPECT_TRUE(e.Is(*layer->Failure));
    EXPECT_EQ(e.Message(), layer->Failure->Message());
  }
}

// Emulated runs the rules through the real jail layer of this build.
class Emulated : public ::testing::Test {
 protected:
  // The backend is checked before anything is made. On a skip or a failed mkdtemp root_ stays
  // empty, which TearDown, run by GoogleTest even then, takes as the sign to do nothing.
  void SetUp() override {
    if (jail::Backend() != "emulated") GTEST_SKIP() << "needs the emulated jail layer";
    std::string tmpl = (fs::temp_directory_path() / "oci-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Without this return a skipped test would go on to stop every jail the host's own layer
    // lists.
    if (root_.empty()) return;
    // The list is a snapshot, and stopping a parent takes its children along, so a later Stop may
    // find its jail gone. That is why the results are dropped.
    if (auto all = jail::List())
      for (const jail::Jail& j : *all) (void)jail::Stop(j.Meta.Name);
    fs::remove_all(root_);
  }

  // under answers the containers over the host's layer with these parent settings.
  static Containers under(ParentSettings s) { return Containers(jail::System(), s); }

  fs::path root_;
  const Containers containers = under({});
};

TEST_F(Emulated, ContainerLifecycle) {
  // Made directly in the jail layer and without a prefix, this jail must not appear among the
  // containers below.
  ASSERT_TRUE(jail::Create({.Name = "plain", .Path = root_.string(), .Persist = true}));
  auto made = containers.Create("web", root_.string(), "web.example");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_EQ(made->Meta.Name, "oci.web");
  EXPECT_EQ(made->Image, "jail");
  EXPECT_EQ(made->Status, "active");

  auto listed = containers.List();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(namesOf(*listed), std::vector<std::string>{"oci.web"});
  EXPECT_EQ(jsonOf((*listed)[0]), jsonOf(*made));
  EXPECT_EQ(containers.Get(made->Meta.ID)->Meta.Name, "oci.web");
  EXPECT_EQ(containers.Get("oci.web")->Meta.ID, made->Meta.ID);
  // Get takes an ID or a full name and adds no prefix, unlike Stop, which accepts the short "web"
  // further down.
  EXPECT_EQ(containers.Get("web").error().Message(), "container \"web\" not found");

  EXPECT_EQ(containers.Create("oci.web", root_.string(), "").error().Message(),
            "hostsys/jail: create \"oci.web\": jail \"oci.web\" already exists");
  ASSERT_TRUE(containers.Stop("web").has_value());
  EXPECT_TRUE(containers.List()->empty());
  EXPECT_EQ(containers.Stop("web").error().Message(),
            "hostsys/jail: stop \"oci.web\": jail \"oci.web\" not found");
}

// From a fresh start with no parent, as on a stock host: the first create
// makes "oci", which is no container and out of the tools' reach.
TEST_F(Emulated, ParentJailOfTheContainers) {
  const Containers capped = under({.ChildrenMax = 2});
  EXPECT_EQ(capped.DescribeParent().Text,
            "\"oci\" missing; the first container.create makes it (children.max 2)");
  ASSERT_TRUE(capped.Create("web", root_.string(), "").has_value());
  ASSERT_TRUE(capped.Create("oci-flat", root_.string(), "").has_value());  // no parent needed
  EXPECT_EQ(namesOf(*capped.List()), (std::vector<std::string>{"oci.web", "oci-flat"}));
  auto all = jail::List();
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].Meta.Name, "oci");
  const std::string parentID = (*all)[0].Meta.ID;
  EXPECT_EQ(capped.Get("oci").error().Message(), "container \"oci\" not found");
  EXPECT_EQ(capped.Get(parentID).error().Message(),
            "container " + Quote(parentID) + " not found");
  // Stop prefixes "oci" like any other name without a full prefix, so the request goes to
  // "oci.oci" and the parent cannot be stopped this way.
  EXPECT_EQ(capped.Stop("oci").error().Message(),
            "hostsys/jail: stop \"oci.oci\": jail \"oci.oci\" not found");

  // The second child of "oci" uses up the limit of 2. The flat "oci-flat" is no child and does not
  // count.
  ASSERT_TRUE(capped.Create("db", root_.string(), "").has_value());
  EXPECT_EQ(capped.DescribeParent().Text,
            "\"oci\" present (jid " + parentID + "): 2 of children.max 2 in use; full: "
            "container.create fails until children.max is raised by hand");
  auto full = capped.Create("cache", root_.string(), "");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(jail::ErrParentFull));
  EXPECT_NE(full.error().Message().find("jail.parentChildrenMax"), std::string::npos)
      << full.error().Message();

  // Containers going leave the parent in place.
  ASSERT_TRUE(capped.Stop("web").has_value());
  ASSERT_TRUE(capped.Stop("db").has_value());
  // The same jid as before shows that the parent was kept, not made again.
  EXPECT_EQ(capped.DescribeParent().Text,
            "\"oci\" present (jid " + parentID + "): 0 of children.max 2 in use");

  // Only required, and gone: creates fail and say how to make it.
  ASSERT_TRUE(jail::Stop("oci").has_value());
  auto missing = under({.ChildrenMax = 2, .Create = false}).Create("web", root_.string(), "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "hostsys/jail: create \"oci.web\": parent jail \"oci\" does not exist; make it by "
            "hand: jail -c name=oci persist children.max=2 path=/ (jail.createParent is false, so "
            "the agent does not)");
  // Stopping "oci" would have taken its children, but the flat container stands beside it and
  // lives on.
  EXPECT_EQ(namesOf(*capped.List()), std::vector<std::string>{"oci-flat"});
}

}  // namespace
}  // namespace quillfen::hostsys::oci

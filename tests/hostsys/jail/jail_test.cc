// The jail layer over the stand-in: the records it answers, the errors it
// builds, names that must stay parameter values, and the parent rule.
#include "hostsys/jail/jail.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"

namespace quillfen::hostsys::jail {
namespace {

namespace fs = std::filesystem;

class JailLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Backend(), "emulated");
    std::string tmpl = (fs::temp_directory_path() / "jail-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    if (auto jails = List())
      for (const Jail& j : *jails) (void)Stop(j.Meta.Name);
    fs::remove_all(root_);
  }

  Result<Jail> create(const std::string& name) {
    return Create({.Name = name, .Path = root_.string(), .Persist = true});
  }
  bool listed(const std::string& name) {
    auto jails = List();
    EXPECT_TRUE(jails.has_value());
    for (const Jail& j : *jails)
      if (j.Meta.Name == name) return true;
    return false;
  }

  fs::path root_;
};

TEST_F(JailLayer, CreateAnswersTheKernelsRecordListShowsItStopRemovesIt) {
  // A path with a dot-dot in it comes back resolved, as the kernel keeps it.
  fs::create_directory(root_ / "sub");
  auto made = Create({.Name = "web", .Path = (root_ / "sub" / "..").string(),
                      .Hostname = "web.example", .Persist = true});
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  EXPECT_GT(made->JID, 0);
  EXPECT_EQ(made->Meta.ID, std::to_string(made->JID));
  EXPECT_EQ(made->Meta.Name, "web");
  EXPECT_EQ(made->Status, "active");
  EXPECT_EQ(made->Path, fs::canonical(root_).string());
  EXPECT_EQ(made->Hostname, "web.example");

  ASSERT_TRUE(create("zz").has_value());
  auto jails = List();
  ASSERT_TRUE(jails.has_value());
  ASSERT_EQ(jails->size(), 2u);
  const Jail& first = (*jails)[0];
  EXPECT_EQ(first.Meta.ID, made->Meta.ID);
  EXPECT_EQ(first.Meta.Name, "web");
  EXPECT_EQ(first.Path, made->Path);
  EXPECT_EQ(first.Hostname, "web.example");
  EXPECT_LT(first.JID, (*jails)[1].JID);

  ASSERT_TRUE(Stop("web").has_value());
  EXPECT_FALSE(listed("web"));
  EXPECT_TRUE(listed("zz"));
}

TEST_F(JailLayer, ErrorsNameTheCallAndCarryTheCause) {
  ASSERT_TRUE(create("dup").has_value());
  struct Case {
    const char* label;
    std::function<Error()> call;
    std::string want;
    std::errc code;
  };
  const Case cases[] = {
      {"duplicate", [&] { return create("dup").error(); },
       "hostsys/jail: create \"dup\": jail \"dup\" already exists", std::errc::file_exists},
      {"not persistent",
       [&] { return Create({.Name = "np", .Path = root_.string()}).error(); },
       "hostsys/jail: create \"np\": new jail must persist or attach",
       std::errc::no_such_file_or_directory},
      {"missing root",
       [&] { return Create({.Name = "m", .Path = "/no/such/root", .Persist = true}).error(); },
       "hostsys/jail: create \"m\": path \"/no/such/root\": No such file or directory",
       std::errc::no_such_file_or_directory},
      {"unknown jail", [] { return Stop("nope").error(); },
       "hostsys/jail: stop \"nope\": jail \"nope\" not found", std::errc::no_such_file_or_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Error e = c.call();
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(e.Code(), c.code);
  }
}

// A name reaches the kernel whole, as the name: never cut at a NUL byte and
// never read as a jid.
TEST_F(JailLayer, NamesStayParameterValues) {
  auto a = create("a");
  ASSERT_TRUE(a.has_value());
  const std::string withNUL("a\0b", 3);

  auto stopNUL = Stop(withNUL);
  ASSERT_FALSE(stopNUL.has_value());
  EXPECT_EQ(stopNUL.error().Message(),
            "hostsys/jail: stop " + Quote(withNUL) + ": name contains a NUL byte");
  auto createNUL = create(withNUL);
  ASSERT_FALSE(createNUL.has_value());
  EXPECT_EQ(createNUL.error().Message(),
            "hostsys/jail: create " + Quote(withNUL) + ": name contains a NUL byte");

  auto byJid = Stop(a->Meta.ID);  // digits name no jail here, even though jail "a" has that jid
  ASSERT_FALSE(byJid.has_value());
  EXPECT_EQ(byJid.error().Message(), "hostsys/jail: stop " + Quote(a->Meta.ID) + ": jail " +
                                         Quote(a->Meta.ID) + " not found");
  EXPECT_TRUE(listed("a"));
}

// The parent rule: a child's parent is made when missing (as by hand), used
// as it is when present, refused when full or when only required.
TEST_F(JailLayer, ParentRuleMakesRequiresAndBoundsTheParent) {
  const ParentRule rule{.Name = "oci", .ChildrenMax = 2};
  const auto child = [&](const std::string& name, const ParentRule& r) {
    return Create({.Name = name, .Path = root_.string(), .Persist = true, .Parent = r});
  };
  EXPECT_EQ(ParentCommand(rule), "jail -c name=oci persist children.max=2 path=/");
  EXPECT_FALSE(FamilyOf("oci").value().Exists());

  // Only required: nothing is made.
  ParentRule requireOnly = rule;
  requireOnly.CreateMissing = false;
  auto refused = child("oci.web", requireOnly);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrParentMissing));
  EXPECT_EQ(refused.error().Message(),
            "hostsys/jail: create \"oci.web\": parent jail \"oci\" does not exist; make it by "
            "hand: jail -c name=oci persist children.max=2 path=/");
  EXPECT_TRUE(List()->empty());

  // Missing: made, then the child under it.
  auto web = child("oci.web", rule);
  ASSERT_TRUE(web.has_value()) << web.error().Message();
  EXPECT_EQ(web->Meta.Name, "oci.web");
  auto jails = List();
  ASSERT_EQ(jails->size(), 2u);
  const Jail& parent = (*jails)[0];
  EXPECT_EQ(parent.Meta.Name, "oci");
  EXPECT_EQ(parent.Path, "/");
  EXPECT_LT(parent.JID, web->JID);
  auto family = FamilyOf("oci");
  ASSERT_TRUE(family.has_value() && family->Exists());
  EXPECT_EQ(family->JID, parent.JID);
  EXPECT_EQ(family->ChildrenCur, 1);
  EXPECT_EQ(family->ChildrenMax, 2);

  // Present: used as it is, whatever the rule would have made.
  ParentRule bigger = rule;
  bigger.ChildrenMax = 100;
  ASSERT_TRUE(child("oci.db", bigger).has_value());
  EXPECT_EQ(FamilyOf("oci").value().JID, parent.JID);
  EXPECT_EQ(FamilyOf("oci").value().ChildrenMax, 2);

  // Full: refused, and the limit is left alone.
  auto full = child("oci.more", bigger);
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(full.error().Is(ErrParentFull));
  EXPECT_EQ(full.error().Message(),
            "hostsys/jail: create \"oci.more\": parent jail \"oci\" is full: children.cur 2 of "
            "children.max 2; raise it by hand: jail -m name=oci children.max=100");
  EXPECT_EQ(FamilyOf("oci").value().ChildrenMax, 2);
  EXPECT_FALSE(listed("oci.more"));

  // Stopping the parent takes its children along, as the kernel does.
  ASSERT_TRUE(Stop("oci").has_value());
  EXPECT_TRUE(List()->empty());
}

// Many first creates at once make one parent between them.
TEST_F(JailLayer, ConcurrentFirstCreatesMakeOneParent) {
  constexpr int threads = 4, perThread = 5;
  const ParentRule rule{.Name = "oci", .ChildrenMax = 64};
  std::vector<std::thread> workers;
  std::vector<int> failures(threads);
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) {
        std::string name = "oci.c" + std::to_string(t) + "-" + std::to_string(i);
        if (!Create({.Name = name, .Path = root_.string(), .Persist = true, .Parent = rule}))
          failures[t]++;
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  auto jails = List();
  ASSERT_TRUE(jails.has_value());
  EXPECT_EQ(jails->size(), static_cast<size_t>(threads * perThread + 1));
  EXPECT_EQ(FamilyOf("oci").value().ChildrenCur, threads * perThread);
}

TEST_F(JailLayer, ToleratesConcurrentCalls) {
  constexpr int threads = 4, perThread = 20;
  std::vector<std::thread> workers;
  std::vector<int> failures(threads);
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) {
        std::string name = "c" + std::to_string(t) + "-" + std::to_string(i);
        if (!create(name) || !List() || !Stop(name)) failures[t]++;
        if (Stop(name)) failures[t]++;  // a second stop must find nothing
      }
    });
  }
  for (auto& w : workers) w.join();
  for (int f : failures) EXPECT_EQ(f, 0);
  auto jails = List();
  ASSERT_TRUE(jails.has_value());
  EXPECT_TRUE(jails->empty());
}

}  // namespace
}  // namespace quillfen::hostsys::jail

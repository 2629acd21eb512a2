// The stand-in against the rules jail(2), jail(3) and jail(8) give the
// kernel and libjail, through the C interface alone.
#include <sys/param.h>
#include <sys/jail.h>
#include <jail.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The stand-in declares what the manual pages list, with their types, so
// the jail layer that builds against it here builds against the system's
// headers on FreeBSD.
static_assert(std::is_same_v<decltype(jail_errmsg), char[]>);
static_assert(std::is_same_v<decltype(jail_getid), int(const char*)>);
static_assert(std::is_same_v<decltype(jail_getname), char*(int)>);
static_assert(std::is_same_v<decltype(jailparam_init), int(struct jailparam*, const char*)>);
static_assert(std::is_same_v<decltype(jailparam_import), int(struct jailparam*, const char*)>);
static_assert(
    std::is_same_v<decltype(jailparam_import_raw), int(struct jailparam*, void*, size_t)>);
static_assert(std::is_same_v<decltype(jailparam_set), int(struct jailparam*, unsigned, int)>);
static_assert(std::is_same_v<decltype(jailparam_get), int(struct jailparam*, unsigned, int)>);
static_assert(std::is_same_v<decltype(jailparam_export), char*(struct jailparam*)>);
static_assert(std::is_same_v<decltype(jailparam_free), void(struct jailparam*, unsigned)>);
static_assert(std::is_same_v<decltype(jail_remove), int(int)>);
// Callers pass these flags together in one int, so no two of them may share a bit.
static_assert((JAIL_CREATE & JAIL_UPDATE) == 0 && (JAIL_CREATE & JAIL_DYING) == 0 &&
              (JAIL_UPDATE & JAIL_DYING) == 0);

namespace fs = std::filesystem;

// One call's outcome, copied out at once because the next library call may overwrite both errno
// and the global jail_errmsg.
struct answer {
  int jid;  // -1 on failure
  // errno as the call left it, or 0 on success.
  int err;
  std::string message;
};

using params = std::vector<std::pair<const char*, std::string>>;

// setJid runs one jailparam_set with the given name/value pairs; it leaves
// jail_errmsg alone, so threads may share it.
int setJid(const params& values, int flags) {
  // Sized up front because the library takes the parameters as one contiguous array with a count.
  std::vector<jailparam> p(values.size());
  for (size_t i = 0; i < values.size(); i++) {
    EXPECT_EQ(jailparam_init(&p[i], values[i].first), 0);
    EXPECT_EQ(jailparam_import(&p[i], values[i].second.c_str()), 0);
  }
  int jid = jailparam_set(p.data(), static_cast<unsigned>(p.size()), flags);
  // Freeing the parameters may change errno, so the value from jailparam_set is kept across the
  // cleanup and put back for the caller.
  int err = errno;
  jailparam_free(p.data(), static_cast<unsigned>(p.size()));
  errno = err;
  return jid;
}

// Runs setJid and captures its error text as well. It writes the shared jail_errmsg, so it is for
// tests that run on one thread; threaded tests call setJid directly.
answer setJail(const params& values, int flags) {
  // Cleared first, so that a message from an earlier call cannot pass for this one's.
  jail_errmsg[0] = '\0';
  int jid = setJid(values, flags);
  return {jid, jid < 0 ? errno : 0, jid < 0 ? jail_errmsg : ""};
}

// getByName answers the jid and host name of the jail of that name.
std::pair<answer, std::string> getByName(const std::string& name) {
  // p[0] carries a value and so selects the jail; p[1] is only initialised, and jailparam_get
  // fills it in.
  jailparam p[2];
  EXPECT_EQ(jailparam_init(&p[0], "name"), 0);
  EXPECT_EQ(jailparam_import(&p[0], name.c_str()), 0);
  EXPECT_EQ(jailparam_init(&p[1], "host.hostname"), 0);
  jail_errmsg[0] = '\0';
  int jid = jailparam_get(p, 2, 0);
  // Read before the export and the frees below, which may disturb errno.
  answer a{jid, jid < 0 ? errno : 0, jail_errmsg};
  std::string host;
  if (jid >= 0) {
    char* text = jailparam_export(&p[1]);
    host = text;
    // jailparam_export returns allocated text that the caller must free.
    std::free(text);
  }
  jailparam_free(p, 2);
  return {a, host};
}

// ints reads integer parameters of the jail of that name; empty when the
// lookup fails.
std::vector<int> ints(const std::string& name, const std::vector<const char*>& fields) {
  // Slot 0 holds the name used as the key, so fields[i] lives in p[i + 1] and the results are read
  // from index 1 on.
  std::vector<jailparam> p(fields.size() + 1);
  EXPECT_EQ(jailparam_init(&p[0], "name"), 0);
  EXPECT_EQ(jailparam_import(&p[0], name.c_str()), 0);
  for (size_t i = 0; i < fields.size(); i++) EXPECT_EQ(jailparam_init(&p[i + 1], fields[i]), 0);
  std::vector<int> out;
  if (jailparam_get(p.data(), static_cast<unsigned>(p.size()), 0) >= 0) {
    for (size_t i = 1; i < p.size(); i++) {
      char* text = jailparam_export(&p[i]);
      out.push_back(std::atoi(text));
      std::free(text);
    }
  }
  jailparam_free(p.data(), static_cast<unsigned>(p.size()));
  return out;
}

// walk lists every jail by "lastjid", as jid and name.
std::vector<std::pair<int, std::string>> walk() {
  std::vector<std::pair<int, std::string>> out;
  jailparam p[2];
  // Jids are positive, so starting from 0 finds the first jail. The loop relies on p[0] referring
  // to this variable in place: it is imported once, and assigning lastjid is all that moves the
  // walk on. It must therefore outlive the last jailparam_get.
  int lastjid = 0;
  EXPECT_EQ(jailparam_init(&p[0], "lastjid"), 0);
  EXPECT_EQ(jailparam_import_raw(&p[0], &lastjid, sizeof lastjid), 0);
  EXPECT_EQ(jailparam_init(&p[1], "name"), 0);
  for (;;) {
    // Answers the jail with the lowest jid above lastjid; JAIL_DYING includes jails that are still
    // going away.
    int jid = jailparam_get(p, 2, JAIL_DYING);
    // ENOENT is the normal end of the walk. Another errno fails the test, but the loop still
    // stops, so an error cannot make it spin.
    if (jid < 0) {
      EXPECT_EQ(errno, ENOENT) << jail_errmsg;
      break;
    }
    char* name = jailparam_export(&p[1]);
    out.emplace_back(jid, name);
    std::free(name);
    // With jails 3 and 5, the successive lookups start from 0, 3 and 5, and the last one finds
    // nothing.
    lastjid = jid;
  }
  jailparam_free(p, 2);
  return out;
}

// Gives each test a scratch directory to use as a jail root. The jails themselves are not held by
// the fixture, so they would leak into the next test, and break its exact walk() comparisons, if
// TearDown did not remove them.
class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "standin-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer it is given, so tmpl must be writable and holds
    // the real path only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // A root that exists but is no directory, for the ENOTDIR case.
    std::ofstream(dir_ / "file") << "not a directory";
  }
  void TearDown() override {
    // walk() has gathered the whole list before the first removal. Removing a parent takes its
    // children along, so a later jail_remove on such a child fails, and that result is ignored on
    // purpose.
    for (const auto& [jid, name] : walk()) jail_remove(jid);
    fs::remove_all(dir_);
  }

  // The smallest request that is accepted: without persist, and with no process attaching, the
  // jail would be refused.
  answer create(const std::string& name) {
    return setJail({{"name", name}, {"path", dir_.string()}, {"persist", "true"}}, JAIL_CREATE);
  }

  fs::path dir_;
};

TEST_F(StandIn, CreateRefusesWhatTheKernelRefuses) {
  // Serves both as the name that clashes and as the existing parent in the "taken.*" cases.
  ASSERT_GT(create("taken").jid, 0);
  const std::string missing = (dir_ / "missing").string();
  const std::string file = (dir_ / "file").string();
  struct Case {
    const char* label;
    params values;
    int flags;
    int wantErr;
    std::string wantMessage;
  };
  // For dotted names the message gives the nearest missing parent: "taken.a.b" reports "taken.a",
  // since "taken" itself exists. The numeric rule looks at the last part of the name, so
  // "taken.42" is refused although the full name is not a number.
  const Case cases[] = {
      {"duplicate name",
       {{"name", "taken"}, {"path", dir_.string()}, {"persist", "true"}},
       JAIL_CREATE, EEXIST, "jail \"taken\" already exists"},
      {"missing root",
       {{"name", "a"}, {"path", missing}, {"persist", "true"}},
       JAIL_CREATE, ENOENT, "path \"" + missing + "\": No such file or directory"},
      {"root is a file",
       {{"name", "a"}, {"path", file}, {"persist", "true"}},
       JAIL_CREATE, ENOTDIR, "path \"" + file + "\": Not a directory"},
      {"neither persist nor attach",
       {{"name", "a"}, {"path", dir_.string()}},
       JAIL_CREATE, ENOENT, "new jail must persist or attach"},
      {"persist false",
       {{"name", "a"}, {"path", dir_.string()}, {"persist", "false"}},
       JAIL_CREATE, ENOENT, "new jail must persist or attach"},
      {"numeric name",
       {{"name", "42"}, {"path", dir_.string()}, {"persist", "true"}},
       JAIL_CREATE, EINVAL, "name cannot be numeric (unless it is the jid)"},
      {"update of an unknown jail",
       {{"name", "ghost"}, {"host.hostname", "h"}},
       JAIL_UPDATE, ENOENT, "jail \"ghost\" not found"},
      {"child of a missing parent",
       {{"name", "oci.web"}, {"path", dir_.string()}, {"persist", "true"}},
       JAIL_CREATE, ENOENT, "jail \"oci\" not found"},
      {"grandchild of a missing child",
       {{"name", "taken.a.b"}, {"path", dir_.string()}, {"persist", "true"}},
       JAIL_CREATE, ENOENT, "jail \"taken.a\" not found"},
      {"child with a numeric name",
       {{"name", "taken.42"}, {"path", dir_.string()}, {"persist", "true"}},
       JAIL_CREATE, EINVAL, "name cannot be numeric (unless it is the jid)"},
      {"children.cur is the kernel's",
       {{"name", "taken"}, {"children.cur", "3"}},
       JAIL_UPDATE, EINVAL, "children.cur: cannot be set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    answer a = setJail(c.values, c.flags);
    EXPECT_EQ(a.jid, -1);
    EXPECT_EQ(a.err, c.wantErr);
    EXPECT_EQ(a.message, c.wantMessage);
  }
  // No refused call may leave a jail behind, so only the one made at the start remains.
  auto jails = walk();
  ASSERT_EQ(jails.size(), 1u);
  EXPECT_EQ(jails[0].second, "taken");
}

// jail(8), "Hierarchical Jails": names are full dotted names from the host,
// the jids one flat space walked in order; children.cur counts every jail
// below; removal takes the jails below along.
TEST_F(StandIn, ChildJailsAsTheHostSeesThem) {
  // The limit of 1 is set so that the three jails made below "p" would break it if it applied to
  // creates from the host.
  const int p = setJail({{"name", "p"}, {"path", dir_.string()}, {"persist", "true"},
                         {"host.hostname", "p.example"}, {"children.max", "1"}},
                        JAIL_CREATE).jid;
  const int other = create("oci-web").jid;  // a dash or underscore is no hierarchy
  const int a = create("p.a").jid;
  // From the host a full parent still takes children: children.max bounds
  // only the jails made by processes inside it.
  const int b = create("p.b").jid;
  const int c = create("p.a.c").jid;
  const int flat = create("oci_x").jid;
  // Later creates get higher jids; the expected walk below depends on this order.
  ASSERT_TRUE(p > 0 && other > p && a > other && b > a && c > b && flat > c);

  // Ordered by jid and not by tree: "p.b" comes before "p.a.c" because it was made first.
  std::vector<std::pair<int, std::string>> want = {
      {p, "p"}, {other, "oci-web"}, {a, "p.a"}, {b, "p.b"}, {c, "p.a.c"}, {flat, "oci_x"}};
  EXPECT_EQ(walk(), want);

  struct Row {
    const char* name;
    std::vector<int> parentCurMax;
  };
  // Each row is the parent's jid, children.cur and children.max. A top-level jail has parent 0.
  // "p" counts 3 because the grandchild "p.a.c" counts along with "p.a" and "p.b", while "p.a"
  // counts just 1. A child does not inherit the limit of "p"; it starts at 0.
  const Row rows[] = {
      {"p", {0, 3, 1}},  {"p.a", {p, 1, 0}},     {"p.b", {p, 0, 0}},
      {"p.a.c", {a, 0, 0}}, {"oci-web", {0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ints(r.name, {"parent", "children.cur", "children.max"}), r.parentCurMax);
  }
  EXPECT_EQ(getByName("p.a").second, "p.example");  // a child takes its parent's host name

  // The returned name is allocated and must be freed by the caller.
  char* name = jail_getname(c);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "p.a.c");
  std::free(name);
  EXPECT_EQ(jail_getid("p.a.c"), c);
  // A string of digits is taken as a jid, any other string as a name; this is why purely numeric
  // names are refused at creation.
  EXPECT_EQ(jail_getid(std::to_string(c).c_str()), c);
  EXPECT_EQ(jail_getid("p.zz"), -1);
  EXPECT_STREQ(jail_errmsg, "jail \"p.zz\" not found");

  ASSERT_EQ(jail_remove(a), 0);  // takes p.a.c along
  want = {{p, "p"}, {other, "oci-web"}, {b, "p.b"}, {flat, "oci_x"}};
  EXPECT_EQ(walk(), want);
  // Three jails were below "p"; "p.a" and "p.a.c" are gone, which leaves "p.b".
  EXPECT_EQ(ints("p", {"children.cur"}), std::vector<int>{1});
  ASSERT_EQ(jail_remove(p), 0);
  want = {{other, "oci-web"}, {flat, "oci_x"}};
  EXPECT_EQ(walk(), want);
  // "p.b" already went with its parent, so its jid no longer names a jail.
  EXPECT_EQ(jail_remove(b), -1);
  EXPECT_EQ(errno, EINVAL);
}

// A jail that stops persisting lives on while it has children, and goes
// with the last of them.
TEST_F(StandIn, ChildrenKeepAJailThatNoLongerPersists) {
  const int p = create("p").jid;
  const int a = create("p.a").jid;
  ASSERT_GT(a, p);
  EXPECT_EQ(setJail({{"name", "p"}, {"persist", "false"}}, JAIL_UPDATE).jid, p);
  // persist is off and the jail is still found, so the one child is all that keeps it.
  EXPECT_EQ(ints("p", {"persist", "children.cur"}), (std::vector<int>{0, 1}));
  ASSERT_EQ(jail_remove(a), 0);
  EXPECT_TRUE(walk().empty());
}

TEST_F(StandIn, UnknownJailsAndParameters) {
  auto [got, host] = getByName("nope");
  EXPECT_EQ(got.jid, -1);
  EXPECT_EQ(got.err, ENOENT);
  EXPECT_EQ(got.message, "jail \"nope\" not found");

  // Cleared so that an EINVAL left over from an earlier call cannot satisfy the check.
  errno = 0;
  EXPECT_EQ(jail_remove(424242), -1);
  EXPECT_EQ(errno, EINVAL);

  jailparam p;
  jail_errmsg[0] = '\0';
  // An unknown name is refused at initialisation, before a value is given or a jail is looked up.
  EXPECT_EQ(jailparam_init(&p, "allow.everything"), -1);
  EXPECT_STREQ(jail_errmsg, "unknown parameter: allow.everything");
}

TEST_F(StandIn, JidsAreNeverReusedAndTheWalkSkipsRemovedJails) {
  int a = create("a").jid, b = create("b").jid, c = create("c").jid;
  ASSERT_TRUE(a > 0 && a < b && b < c);
  ASSERT_EQ(jail_remove(b), 0);
  ASSERT_EQ(jail_remove(c), 0);
  // c held the highest jid and is gone. The next jid must still be above it, so it cannot be
  // derived from the jails that remain.
  int d = create("d").jid;
  EXPECT_GT(d, c);
  // Exactly one higher, so nothing but a create uses up a jid.
  EXPECT_EQ(create("b").jid, d + 1);  // a freed name is free again; its jid is not

  std::vector<std::pair<int, std::string>> want = {{a, "a"}, {d, "d"}, {d + 1, "b"}};
  EXPECT_EQ(walk(), want);
  EXPECT_EQ(jail_remove(b), -1);  // gone for good, not answered by the new "b"
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(StandIn, UpdateChangesTheHostNameAndDropsAJailThatStopsPersisting) {
  int jid = create("u").jid;
  ASSERT_GT(jid, 0);
  EXPECT_EQ(setJail({{"name", "u"}, {"host.hostname", "u.example"}}, JAIL_UPDATE).jid, jid);
  EXPECT_EQ(getByName("u").second, "u.example");

  // This is the very path the jail already has; naming it in an update is refused even when
  // nothing would change.
  answer again = setJail({{"name", "u"}, {"path", dir_.string()}}, JAIL_UPDATE);
  EXPECT_EQ(again.jid, -1);
  EXPECT_EQ(again.message, "path cannot be changed after creation");

  // The update succeeds and answers the jid, although the jail has no children and so is gone when
  // the call returns.
  EXPECT_EQ(setJail({{"name", "u"}, {"persist", "false"}}, JAIL_UPDATE).jid, jid);
  EXPECT_EQ(getByName("u").first.err, ENOENT);
}

TEST_F(StandIn, ConcurrentCreatesAllSucceedWithUniqueJids) {
  constexpr int threads = 8, perThread = 25;
  // Sized before the threads start, so each thread appends to its own inner vector and no lock is
  // needed.
  std::vector<std::vector<int>> jids(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    workers.emplace_back([&, t] {
      for (int i = 0; i < perThread; i++) {
        jids[t].push_back(setJid({{"name", "t" + std::to_string(t) + "-" + std::to_string(i)},
                                  {"path", dir_.string()},
                                  {"persist", "true"}},
                                 JAIL_CREATE));
      }
    });
  }
  for (auto& w : workers) w.join();
  std::set<int> unique;
  for (const auto& list : jids)
    for (int jid : list) {
      // A failed create pushed -1, so it shows up here, on the main thread.
      EXPECT_GT(jid, 0);
      unique.insert(jid);
    }
  // The set drops repeats, so 8 threads with 25 creates each must leave 200 distinct jids; the
  // walk then shows that all 200 jails exist at once.
  EXPECT_EQ(unique.size(), static_cast<size_t>(threads * perThread));
  EXPECT_EQ(walk().size(), static_cast<size_t>(threads * perThread));
}

}  // namespace

/*
 * Tests how the agent works out its own qualified name and the endpoints it advertises. The table
 * tests replace the hooks for interfaces, resolver file and name lookup, so they run the same on
 * any machine; later tests put the real resolver back and steer it with a private hosts file and a
 * small UDP name server. The order follows the data: search domains give candidates, lookups
 * classify them, the best guess feeds the host and port, and the endpoints come from those. Hooks
 * are process-wide state, so each fixture saves them before changing them and restores them
 * afterwards.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "agent/internal.h"
#include "fixture.h"

namespace quillfen::agent {
namespace {

using namespace std::chrono_literals;
using Addrs = std::vector<std::string>;

// Carries ErrNameNotFound, the mark by which classifyFQDN tells a name that does not exist from a
// lookup that merely failed. The plain Fail errors in the tables below lack it on purpose.
Result<Addrs> notFound(std::string_view name) {
  return Fail(Error::Wrap("agent: lookup " + std::string(name) + ": no such host", ErrNameNotFound));
}

// Gives the agent an invented host: fixed interface addresses, no resolver file, and whatever
// names a test puts in the table. It also records what was looked up and under which deadline.
class FQDNTest : public HooksTest {
 protected:
  void SetUp() override {
    // Must come first, because it saves the real hooks. Were the fakes below installed earlier,
    // they would be saved instead and stay in place for later tests.
    HooksTest::SetUp();
    hooks().interfaceAddrs = [] {
      // Some entries carry a prefix length and one does not, so the code under test has to accept
      // both forms of interface address.
      return Result<Addrs>(Addrs{"127.0.0.1/8", "192.0.2.10/24", "2001:db8::10", "fe80::1/64"});
    };
    // The file is not created, so a test starts with no search domains instead of those of the
    // machine it runs on.
    hooks().resolvConf = dir.File("no-resolv.conf");
  }
  // A name table: a name maps to its addresses; a missing name is not found.
  void SetNames(std::map<std::string, Result<Addrs>> names) {
    // The table is copied into the hook, so a caller may pass a temporary. The hook also holds
    // this fixture, which is sound because TearDown puts the saved hooks back before the fixture
    // is destroyed. A second call replaces the whole table but leaves the recorded lookups alone.
    hooks().lookupHost = [this, names](Deadline deadline, std::string_view name) -> Result<Addrs> {
      lookups.emplace_back(name);
      deadlines.push_back(deadline);
      auto it = names.find(std::string(name));
      if (it == names.end()) return notFound(name);
      return it->second;
    };
  }
  // Names in the order they were asked for, misses included; entry i of deadlines belongs to entry
  // i here.
  std::vector<std::string> lookups;
  std::vector<Deadline> deadlines;
};

// The last effective line replaces the whole list instead of adding to it. A bare "search" counts
// and empties the list, while a bare "domain" is ignored. One trailing dot is cut from each entry
// and empty results are dropped, so "." vanishes but ".." survives as ".". A comment sign ends the
// line even in the middle of a word.
TEST_F(FQDNTest, SearchDomainsFollowTheResolversLastLine) {
  struct Case {
    std::string name, conf;
    Addrs want;
  };
  const Case cases[] = {
      {"search then domain", "search a.example b.example\ndomain corp.example.\n",
       {"corp.example"}},
      {"domain then search", "domain corp.example\nsearch a.example. b.example\n",
       {"a.example", "b.example"}},
      {"comments cut", "search a.example # b.example\nnameserver 10.0.0.1 ; x\n", {"a.example"}},
      {"semicolon cut", "search a.example;b.example c.example\n", {"a.example"}},
      {"domain alone changes nothing", "search a.example\ndomain\n", {"a.example"}},
      {"search alone empties", "search a.example\nsearch\n", {}},
      {"lone dots dropped", "search . a.example ..\n", {"a.example", "."}},
      {"domain of a dot empties", "search a.example\ndomain .\n", {}},
      {"keywords are case-sensitive", "SEARCH a.example\nDomain b.example\n", {}},
      {"tabs and blanks", "\t search\ta.example  b.example \n", {"a.example", "b.example"}},
      {"no trailing line feed", "nameserver 10.0.0.1\ndomain lab.example", {"lab.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks().resolvConf = dir.Write("resolv.conf", c.conf);
    EXPECT_EQ(resolvSearchDomains(), c.want);
  }
  // A file that cannot be read means no search domains, not an error.
  hooks().resolvConf = dir.File("missing");
  EXPECT_TRUE(resolvSearchDomains().empty());
}

// Blanks around the host name are trimmed first. A dot in what remains makes the name qualified,
// so it is the only candidate and loses its trailing dot; otherwise each search domain gives one
// candidate, in file order. An empty name gives none.
TEST_F(FQDNTest, Candidates) {
  hooks().resolvConf = dir.Write("resolv.conf", "search a.example b.example\n");
  struct Case {
    std::string_view hostname;
    Addrs want;
  };
  const Case cases[] = {
      {"", {}},
      {"  ", {}},
      {"web01", {"web01.a.example", "web01.b.example"}},
      {" web01\n", {"web01.a.example", "web01.b.example"}},
      {"web01.corp.example", {"web01.corp.example"}},  // qualified: no search
      {"web01.corp.example.", {"web01.corp.example"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostname);
    EXPECT_EQ(fqdnCandidates(c.hostname), c.want);
  }
  // A short name alone is no candidate; guessFQDN has to handle the empty list, as its own test
  // shows.
  hooks().resolvConf = dir.File("missing");
  EXPECT_TRUE(fqdnCandidates("web01").empty());
}

// Both sides are compared as addresses, not as text, so a mapped IPv4 form or extra zeros still
// match. One local address among several is enough. The prefix length is stripped on the interface
// side only: the same text with "/24" among the looked-up addresses matches nothing, and neither
// it nor "garbage" is an error.
TEST_F(FQDNTest, AddrsIncludeLocalComparesCanonicalForms) {
  struct Case {
    Addrs addrs;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{"192.0.2.10"}, true},
      {{"::ffff:192.0.2.10"}, true},  // IPv4 however it is written
      {{"2001:0db8:0000::0010"}, true},
      {{"198.51.100.7", "fe80::1"}, true},
      {{"198.51.100.7", "garbage", "192.0.2.10/24"}, false},  // only plain addresses are looked up
      {{"192.0.2.11"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.addrs));
    EXPECT_EQ(addrsIncludeLocal(c.addrs), c.want);
  }
  // With the interfaces unknown nothing can be shown to be local, so even a loopback address
  // answers false.
  hooks().interfaceAddrs = [] { return Result<Addrs>(Fail("agent: no interfaces")); };
  EXPECT_FALSE(addrsIncludeLocal({"127.0.0.1"}));
  // An interface entry that is not an address is skipped and must not hide the usable one after
  // it.
  hooks().interfaceAddrs = [] { return Result<Addrs>(Addrs{"link#2", "192.0.2.10/24"}); };
  EXPECT_TRUE(addrsIncludeLocal({"192.0.2.10"}));
}

// Verified needs one address that is on this host. A name that resolves elsewhere, resolves to
// nothing, times out or meets a server failure stays unverified, since none of these proves the
// name wrong. Only the definite "no such host", here for a name absent from the table, gives
// fqdnNone.
TEST_F(FQDNTest, ClassifyByLookupOutcome) {
  SetNames({
      {"local.example", Addrs{"198.51.100.7", "192.0.2.10"}},
      {"remote.example", Addrs{"198.51.100.7"}},
      {"empty.example", Addrs{}},
      {"slow.example", Fail("agent: lookup slow.example: deadline passed")},
      {"servfail.example", Fail("agent: lookup servfail.example: Server failure")},
  });
  const Deadline d = std::chrono::steady_clock::now() + 1s;
  EXPECT_EQ(classifyFQDN(d, "local.example"), fqdnVerified);
  EXPECT_EQ(classifyFQDN(d, "remote.example"), fqdnUnverified);
  EXPECT_EQ(classifyFQDN(d, "empty.example"), fqdnUnverified);
  EXPECT_EQ(classifyFQDN(d, "slow.example"), fqdnUnverified);
  EXPECT_EQ(classifyFQDN(d, "servfail.example"), fqdnUnverified);
  EXPECT_EQ(classifyFQDN(d, "missing.example"), fqdnNone);
}

// The four search domains make four candidates for "web". In the first case web.a.example is
// missing and web.b.example is local, so the search ends after 2 lookups and web.c.example is not
// asked for, though it is local too. Without a verified name all 4 are tried, and the earliest
// unverified one wins over later ones.
TEST_F(FQDNTest, GuessTakesFirstVerifiedElseFirstBestUnderOneDeadline) {
  hooks().resolvConf = dir.Write("resolv.conf", "search a.example b.example c.example d.example\n");
  hooks().lookupBudget = 1s;
  struct Case {
    std::string name;
    std::map<std::string, Result<Addrs>> names;
    std::string wantName;
    int wantConfidence;
    size_t wantLookups;
  };
  const Case cases[] = {
      {"verified stops the search",
       {{"web.b.example", Addrs{"192.0.2.10"}}, {"web.c.example", Addrs{"127.0.0.1"}}},
       "web.b.example", fqdnVerified, 2},
      {"first unverified kept over a later one",
       {{"web.b.example", Addrs{"198.51.100.1"}}, {"web.c.example", Addrs{"198.51.100.2"}}},
       "web.b.example", fqdnUnverified, 4},
      {"later verified beats earlier unverified",
       {{"web.a.example", Addrs{"198.51.100.1"}}, {"web.d.example", Addrs{"2001:db8::10"}}},
       "web.d.example", fqdnVerified, 4},
      {"none found: the first candidate", {}, "web.a.example", fqdnNone, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook keeps appending across cases, so old entries would spoil the count of lookups
    // below.
    lookups.clear();
    deadlines.clear();
    SetNames(c.names);
    // Read before the call, so the deadline cannot lie less than the 1 s budget after it. There is
    // no upper bound, which keeps a slow machine from failing the test.
    const auto before = std::chrono::steady_clock::now();
    const fqdnGuess got = guessFQDN("web");
    EXPECT_EQ(got.name, c.wantName);
    EXPECT_EQ(got.confidence, c.wantConfidence);
    ASSERT_EQ(lookups.size(), c.wantLookups);
    for (const Deadline& d : deadlines) {
      EXPECT_EQ(d, deadlines.front());  // one budget for all candidates
      EXPECT_GE(d, before + 1s);
    }
  }

  // The lookup hook is still in place, so the empty record at the end shows that no query was
  // made, not merely that none succeeded.
  hooks().resolvConf = dir.File("missing");
  lookups.clear();
  const fqdnGuess got = guessFQDN("web");  // no candidate: the short name as given
  EXPECT_EQ(got.name, "web");
  EXPECT_EQ(got.confidence, fqdnNone);
  EXPECT_TRUE(lookups.empty());
}

// Case and surrounding blanks do not matter, and brackets around an address are ignored, even an
// unclosed one. The whole 127 block counts, as do names below "localhost", but the match must
// start at a label: "mylocalhost" is refused. The wildcard addresses are not loopback;
// advertiseHostPort treats them separately.
TEST(IsLoopbackHost, NamesAndAddresses) {
  struct Case {
    std::string_view host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},       {" LocalHost ", true},       {"app.localhost", true},
      {"localhost.localdomain", true}, {"127.0.0.1", true},   {"127.200.3.4", true},
      {"::1", true},             {"[::1]", true},             {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},        {"::", false},               {"192.0.2.10", false},
      {"localhost.example", false}, {"mylocalhost", false},   {"", false},
      {"[127.0.0.1", true},      {"128.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isLoopbackHost(c.host), c.want);
  }
}

// A listen address with a host of its own is advertised unchanged, whatever the FQDN. An empty or
// wildcard host cannot be dialled, so the FQDN takes its place, provided it was at least
// unverified, contains a dot and is not a loopback name; failing that, IPv4 loopback does. A
// wildcard with no port yields nothing, since there is no port to pair with the name.
TEST(AdvertiseHostPort, BySourceOfListenAddress) {
  struct Case {
    std::string_view listen, fqdn;
    int confidence;
    std::string_view wantHostPort, wantSource;
  };
  const Case cases[] = {
      {":9743", "web.example", fqdnVerified, "web.example:9743", "fqdn"},
      {"0.0.0.0:9743", "web.example", fqdnUnverified, "web.example:9743", "fqdn-unverified"},
      {"[::]:9743", "web.example", fqdnVerified, "web.example:9743", "fqdn"},
      {":9743", "web.example", fqdnNone, "127.0.0.1:9743", "loopback"},
      {":9743", "web", fqdnVerified, "127.0.0.1:9743", "loopback"},  // no dot
      {":9743", "app.localhost", fqdnVerified, "127.0.0.1:9743", "loopback"},
      {"0.0.0.0:", "web.example", fqdnVerified, "", ""},  // wildcard without a port
      {":", "web.example", fqdnVerified, "", ""},
      {"127.0.0.1:9743", "web.example", fqdnVerified, "127.0.0.1:9743", "loopback"},
      {"localhost:9743", "", fqdnNone, "localhost:9743", "loopback"},
      {"[::1]:9743", "", fqdnNone, "[::1]:9743", "loopback"},
      {"192.0.2.10:9743", "web.example", fqdnVerified, "192.0.2.10:9743", "listen"},
      {"web.example:9743", "", fqdnNone, "web.example:9743", "listen"},
      {"192.0.2.10", "web.example", fqdnVerified, "192.0.2.10", "listen"},  // no port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " " + std::string(c.fqdn));
    const advertisement got = advertiseHostPort(c.listen, c.fqdn, c.confidence);
    EXPECT_EQ(got.hostPort, c.wantHostPort);
    EXPECT_EQ(got.source, c.wantSource);
  }
}

TEST(SwapPathSuffix, DerivesStreamURL) {
  struct Case {
    std::string_view endpoint, path, streamPath, want;
  };
  const Case cases[] = {
      {"http://web.example:9743/mcp/sse", "/mcp/sse", "/mcp", "http://web.example:9743/mcp"},
      {"https://u:p@web.example:9743/agent/mcp/sse?x=1#frag", "/mcp/sse", "/mcp",
       "https://u:p@web.example:9743/agent/mcp"},
      {"https://web.example", "/mcp/sse", "/mcp", "https://web.example/mcp"},
      {"https://web.example/", "/mcp/sse", "/stream", "https://web.example/stream"},
      {"web.example:9743", "/mcp/sse", "/mcp", "http://web.example:9743/mcp"},
      {"192.0.2.10:9743", "/mcp/sse", "/mcp", "http://192.0.2.10:9743/mcp"},
      {"http://[2001:db8::1]:9743/mcp/sse", "/mcp/sse", "/mcp", "http://[2001:db8::1]:9743/mcp"},
      {"http://web.example/events", "/mcp/sse", "/mcp", ""},  // path not the legacy path
      {"http://web.example/mcp", "/mcp/sse", "/mcp", ""},
      {"/mcp/sse", "/mcp/sse", "/mcp", ""},                   // no host at all
      {"http://web.example/sse", "/sse", "", ""},             // nothing left
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(swapPathSuffix(c.endpoint, c.path, c.streamPath), c.want);
  }
}

// Middle part of the loopback-listen warning; the table puts the quoted listen address before it
// and the endpoint after it.
const std::string onlyThisHost =
    " accepts connections only from this host, so the advertised endpoint ";
// Middle part of the wildcard-fallback warning. The whole message is compared, so a change of
// wording in the agent has to be repeated in these pieces.
const std::string fallsBack = ": the bind is not itself an address and no qualified hostname";

// Runs the whole derivation. A configured FQDN is trimmed and believed without a lookup:
// api.example.org is not in the name table, so looking it up would have led to loopback. A
// configured endpoint wins over the listen address and is kept exactly as written, leading blank
// included. With no stream path set, "/sse" is cut from the path, so "/agent/sse" gives "/agent",
// and a path without that ending gives "/mcp".
TEST_F(FQDNTest, DeriveEndpointsWithWarnings) {
  hooks().resolvConf = dir.Write("resolv.conf", "search lab.example\n");
  // The host "db." is absent here. Its trailing dot marks it as complete, so the search domain is
  // not added and the expected name is "db", not "db.lab.example".
  SetNames({{"web.lab.example", Addrs{"192.0.2.10"}},
            {"slow.lab.example", Fail("agent: lookup slow.lab.example: deadline passed")}});
  struct Case {
    std::string name;
    std::string hostname, fqdn, listen, endpoint, path, streamPath;
    // Filled by position in the order fqdn, endpoint, advertiseSource, streamPath, streamEndpoint.
    // All are texts, so reordering the struct would still compile and compare the wrong fields.
    endpoints want;
    std::string wantLog;  // a fragment of the one warning expected, or empty for none
  };
  const Case cases[] = {
      {"default loopback listen", "web", "", "127.0.0.1:9743", "", "/mcp/sse", "",
       {"web.lab.example", "http://127.0.0.1:9743/mcp/sse", "loopback", "/mcp",
        "http://127.0.0.1:9743/mcp"},
       "agent: mcp.listen \"127.0.0.1:9743\"" + onlyThisHost +
           "\"http://127.0.0.1:9743/mcp/sse\" is unreachable from anywhere else. That is correct "
           "for a same-host control plane; if yours is remote, bind a routable address in "
           "mcp.listen (setting mcp.endpoint alone will not help -- the socket would still be "
           "loopback-only)."},
      {"wildcard port, verified fqdn", "web", "", ":9743", "", "/mcp/sse", "",
       {"web.lab.example", "http://web.lab.example:9743/mcp/sse", "fqdn", "/mcp",
        "http://web.lab.example:9743/mcp"},
       ""},
      {"wildcard, lookup timed out", "slow", "", "0.0.0.0:9743", "", "/mcp/sse", "",
       {"slow.lab.example", "http://slow.lab.example:9743/mcp/sse", "fqdn-unverified", "/mcp",
        "http://slow.lab.example:9743/mcp"},
       ""},
      {"wildcard, name not found", "db.", "", "0.0.0.0:9743", "", "/mcp/sse", "",
       {"db", "http://127.0.0.1:9743/mcp/sse", "loopback", "/mcp", "http://127.0.0.1:9743/mcp"},
       "agent: advertising \"http://127.0.0.1:9743/mcp/sse\" (from mcp.listen \"0.0.0.0:9743\")" +
           fallsBack +
           " could be established, so this falls back to loopback and is reachable only from "
           "this host. If the control plane is remote, set mcp.endpoint to an address it can "
           "dial."},
      {"configured fqdn trusted as is", "web", " api.example.org ", ":9743", "", "/mcp/sse", "",
       {"api.example.org", "http://api.example.org:9743/mcp/sse", "fqdn", "/mcp",
        "http://api.example.org:9743/mcp"},
       ""},
      {"routable listen", "web", "", "192.0.2.10:9743", "", "/mcp/sse", "",
       {"web.lab.example", "http://192.0.2.10:9743/mcp/sse", "listen", "/mcp",
        "http://192.0.2.10:9743/mcp"},
       ""},
      {"listen without a port", "web", "", "192.0.2.10", "", "/mcp/sse", "",
       {"web.lab.example", "http://192.0.2.10/mcp/sse", "listen", "/mcp",
        "http://192.0.2.10/mcp"},
       ""},
      {"wildcard without a port", "web", "", "0.0.0.0:", "", "/mcp/sse", "",
       {"web.lab.example", "", "", "/mcp", ""}, ""},
      {"no listen", "web", "", "", "", "/mcp/sse", "", {"web.lab.example", "", "", "/mcp", ""},
       ""},
      {"own paths", "web", "", "192.0.2.10:9743", "", "/agent/sse", "",
       {"web.lab.example", "http://192.0.2.10:9743/agent/sse", "listen", "/agent",
        "http://192.0.2.10:9743/agent"},
       ""},
      {"path without /sse", "web", "", "192.0.2.10:9743", "", "/events", "",
       {"web.lab.example", "http://192.0.2.10:9743/events", "listen", "/mcp",
        "http://192.0.2.10:9743/mcp"},
       ""},
      {"configured stream path", "web", "", "192.0.2.10:9743", "", "/mcp/sse", "/stream",
       {"web.lab.example", "http://192.0.2.10:9743/mcp/sse", "listen", "/stream",
        "http://192.0.2.10:9743/stream"},
       ""},
      {"configured endpoint on the legacy path", "web", "", "127.0.0.1:9743",
       "https://mcp.example.org:8443/mcp/sse?token=x#top", "/mcp/sse", "",
       {"web.lab.example", "https://mcp.example.org:8443/mcp/sse?token=x#top", "configured", "/mcp",
        "https://mcp.example.org:8443/mcp"},
       ""},
      {"configured bare host:port", "web", "", "127.0.0.1:9743", "mcp.example.org:9743",
       "/mcp/sse", "",
       {"web.lab.example", "mcp.example.org:9743", "configured", "/mcp",
        "http://mcp.example.org:9743/mcp"},
       ""},
      {"configured endpoint at the stream path", "web", "", "", "https://mcp.example.org/mcp",
       "/mcp/sse", "",
       {"web.lab.example", "https://mcp.example.org/mcp", "configured", "/mcp",
        "https://mcp.example.org/mcp"},
       ""},
      {"configured endpoint that fits neither", "web", "", "", " https://mcp.example.org/events",
       "/mcp/sse", "",
       {"web.lab.example", " https://mcp.example.org/events", "configured", "", ""},
       "agent: mcp.endpoint \" https://mcp.example.org/events\" does not end in mcp.path "
       "\"/mcp/sse\", so the Streamable HTTP endpoint cannot be derived. It is served but will "
       "not be advertised; set mcp.endpoint to the /mcp/sse URL or point it directly at "
       "\"/mcp\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case counts its own messages, so those of the case before must go.
    logs.Clear();
    const endpoints got =
        deriveEndpoints(c.hostname, c.fqdn, c.listen, c.endpoint, c.path, c.streamPath);
    EXPECT_EQ(got.fqdn, c.want.fqdn);
    EXPECT_EQ(got.endpoint, c.want.endpoint);
    EXPECT_EQ(got.advertiseSource, c.want.advertiseSource);
    EXPECT_EQ(got.streamPath, c.want.streamPath);
    EXPECT_EQ(got.streamEndpoint, c.want.streamEndpoint);
    // An empty expectation demands silence: a line of any kind fails the case, not just a warning.
    if (c.wantLog.empty()) {
      EXPECT_TRUE(logs.Lines().empty()) << testing::PrintToString(logs.Messages());
    } else {
      // Stops the test here when nothing was logged, because the next line reads the first
      // message.
      ASSERT_EQ(logs.Messages().size(), 1u);
      EXPECT_EQ(logs.Messages()[0], c.wantLog);
    }
  }

  // A short name with no search domains is no FQDN, but still the identity's name.
  hooks().resolvConf = dir.File("missing");
  logs.Clear();
  // Here "db" has no trailing dot and there are no search domains, so guessFQDN has no candidate
  // and hands back the short name with fqdnNone. That name still fills fqdn, while the wildcard
  // listen falls back to loopback.
  const endpoints got = deriveEndpoints("db", "", "0.0.0.0:9743", "", "/mcp/sse", "");
  EXPECT_EQ(got.fqdn, "db");
  EXPECT_EQ(got.endpoint, "http://127.0.0.1:9743/mcp/sse");
  EXPECT_EQ(got.advertiseSource, "loopback");
  ASSERT_EQ(logs.Messages().size(), 1u);
  // The beginning is enough, as the table above already compares this warning in full.
  EXPECT_TRUE(logs.Messages()[0].starts_with("agent: advertising \"http://127.0.0.1:9743/mcp/sse\""));
}

// The real resolver, pointed at files of the test's own.
class RealResolverTest : public FQDNTest {
 protected:
  void SetUp() override {
    // Saves the hooks and installs the fakes; the real functions set below must come after it or
    // they would be overwritten.
    FQDNTest::SetUp();
    const char* prior = getenv("CARES_HOSTS");
    // Copied at once, since the setenv below may invalidate the pointer from getenv. An unset
    // variable is kept apart from an empty one so that TearDown can restore either.
    priorHosts_ = prior != nullptr ? std::optional<std::string>(prior) : std::nullopt;
    // c-ares reads the path of its hosts file from this variable. setenv copies the text, so the
    // temporary path may die at the end of the statement.
    setenv("CARES_HOSTS",
           dir.Write("hosts", "127.0.0.1 localhost\n"
                              "127.0.0.1 web.quillfen.test\n"
                              "198.51.100.7 far.quillfen.test\n"
                              "2001:db8::7 far.quillfen.test\n")
               .c_str(),
           1);
    hooks().lookupHost = realLookupHost;
    // The machine's real interfaces are needed here: "web" is mapped to loopback and should
    // verify, while "far" has documentation addresses that no interface should hold.
    hooks().interfaceAddrs = realInterfaceAddrs;
    // Only the hosts file: no query leaves the machine.
    hooks().resolvConf = dir.Write("resolv.conf", "search quillfen.test\nlookup file\n");
  }
  // The environment outlives the fixture, so a path left behind would point later tests at a file
  // in this test's temporary folder.
  void TearDown() override {
    if (priorHosts_) setenv("CARES_HOSTS", priorHosts_->c_str(), 1);
    else unsetenv("CARES_HOSTS");
    FQDNTest::TearDown();
  }

 private:
  std::optional<std::string> priorHosts_;
};

TEST_F(RealResolverTest, ResolvesThroughItsOwnHostsFile) {
  const Deadline d = std::chrono::steady_clock::now() + 1s;
  auto addrs = realLookupHost(d, "far.quillfen.test");
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Message();
  // The order in which the two address families arrive is not part of the contract, so it is fixed
  // before comparing.
  std::sort(addrs->begin(), addrs->end());
  EXPECT_EQ(*addrs, (Addrs{"198.51.100.7", "2001:db8::7"}));

  // The name is in the hosts file, yet a deadline already 1 ms past must fail the lookup. The
  // error must not be ErrNameNotFound, or running out of time would be classified as proof that
  // the name does not exist.
  auto late = realLookupHost(std::chrono::steady_clock::now() - 1ms, "web.quillfen.test");
  ASSERT_FALSE(late.has_value());
  EXPECT_FALSE(late.error().Is(ErrNameNotFound));
  EXPECT_EQ(late.error().Message(), "agent: lookup web.quillfen.test: deadline passed");

  // The whole chain: search domain, lookup, and this machine's interfaces.
  fqdnGuess got = guessFQDN("web");
  EXPECT_EQ(got.name, "web.quillfen.test");
  EXPECT_EQ(got.confidence, fqdnVerified);
  // Resolving is not enough: "far" has addresses but none on this machine, so it stays unverified.
  got = guessFQDN("far");
  EXPECT_EQ(got.name, "far.quillfen.test");
  EXPECT_EQ(got.confidence, fqdnUnverified);
}

// LoopbackNameServer listens on port 53 of a loopback address of its own
// (the resolver file cannot name another port) and either answers every
// query with "no such name" or never answers. It stops with the test.
class LoopbackNameServer {
 public:
  enum class Mode { NoSuchName, Silent };

  // Leaves ip_ empty and starts no thread when the socket or the bind fails, as it can without the
  // right to use a low port. Callers check IP first and skip the test.
  explicit LoopbackNameServer(Mode mode) : mode_(mode) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    // The process id picks the third octet, so test processes running side by side rarely collide:
    // id 1234 gives 1234 % 200 = 34, and 34 * 256 raises that octet from 0 to 34.
    addr.sin_addr.s_addr = htonl(0x7f5a0001 + static_cast<uint32_t>(getpid() % 200) * 256);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    char ip[INET_ADDRSTRLEN];
    ip_ = inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    // Started last, once the socket and address are set; the thread reads fd_ without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackNameServer() {
    // The order matters: flag, join, close. Closing first would leave the thread polling a
    // descriptor that is closed or already reused.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  const std::string& IP() const { return ip_; }  // empty when it could not bind
  int Queries() const { return queries_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit brings the loop back to check stop_, so the destructor does not wait for a
      // packet that may not come.
      if (poll(&p, 1, 20) <= 0) continue;
      unsigned char buf[512];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      // A DNS header is 12 bytes. Anything shorter, or a failed read with its -1, is dropped
      // without being counted.
      if (n < 12) continue;
      // Counted before the mode is looked at, so a silent server can still prove that the query
      // arrived.
      ++queries_;
      if (mode_ == Mode::Silent) continue;
      // Echo the header and question with QR, RA and rcode 3 (NXDOMAIN).
      size_t end = 12;
      while (end < static_cast<size_t>(n) && buf[end] != 0) end += buf[end] + 1;
      // For nowhere.quillfen.test the labels take 8, 9 and 5 bytes, so the loop above stops at 12
      // + 22 = 34 and the question ends at 39.
      end += 5;  // the root label, QTYPE and QCLASS
      // A question cut short gets no reply; sending it would include bytes that were not received.
      if (end > static_cast<size_t>(n)) continue;
      // Sets only the response bit, so the opcode and the recursion-desired bit of the query are
      // returned unchanged.
      buf[2] |= 0x80;
      buf[3] = 0x83;
      // Clears the answer, authority and additional counts, because the reply ends after the
      // question. A query may carry an additional record that is not echoed, and its count would
      // make the reply malformed. The question count in bytes 4 and 5 stays.
      for (int i = 6; i < 12; ++i) buf[i] = 0;
      sendto(fd_, buf, end, 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
  }

  Mode mode_;
  int fd_ = -1;
  std::string ip_;
  // Written by the test's thread and read by the server's, hence atomic; queries_ goes the other
  // way.
  std::atomic<bool> stop_ = false;
  std::atomic<int> queries_ = 0;
  std::thread thread_;
};

TEST_F(RealResolverTest, NameServerSaysNoSuchName) {
  LoopbackNameServer server(LoopbackNameServer::Mode::NoSuchName);
  if (server.IP().empty()) GTEST_SKIP() << "cannot bind a loopback name server on port 53";
  // A hosts-file miss followed by the name server's answer.
  hooks().resolvConf = dir.Write("resolv.conf", "search quillfen.test\nnameserver " + server.IP() +
                                                    "\nlookup file bind\n");
  auto missing = realLookupHost(std::chrono::steady_clock::now() + 1s, "nowhere.quillfen.test");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrNameNotFound)) << missing.error().Message();
  // Shows that the answer came from the server and not from the resolver giving up on its own.
  EXPECT_GT(server.Queries(), 0);

  const fqdnGuess got = guessFQDN("nowhere");
  // A name known not to exist is still returned, being the first candidate, and only the
  // confidence tells the caller not to rely on it.
  EXPECT_EQ(got.name, "nowhere.quillfen.test");
  EXPECT_EQ(got.confidence, fqdnNone);
  EXPECT_EQ(guessFQDN("web").confidence, fqdnVerified);  // the hosts file still comes first
}

// A silent name server: the lookup must end at the deadline, long before
// the resolver's own retries would.
TEST_F(RealResolverTest, SilentNameServerEndsAtTheDeadline) {
  LoopbackNameServer server(LoopbackNameServer::Mode::Silent);
  if (server.IP().empty()) GTEST_SKIP() << "cannot bind a loopback name server on port 53";
  // "lookup bind" leaves out the hosts file, which lists this very name and would answer at once.
  // No search line is needed, as the name is already qualified.
  hooks().resolvConf = dir.Write("resolv.conf", "nameserver " + server.IP() + "\nlookup bind\n");
  hooks().lookupBudget = 300ms;

  const auto start = std::chrono::steady_clock::now();
  const fqdnGuess got = guessFQDN("web.quillfen.test");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(got.name, "web.quillfen.test");
  EXPECT_EQ(got.confidence, fqdnUnverified);  // a timeout is not "no such name"
  // The budget is 300 ms; the wide margin allows for a busy machine while staying below the
  // resolver's own wait.
  EXPECT_LT(took, 4s);  // c-ares alone would wait 5 s for its first try
  // Without this check, a lookup that failed early for some other reason would pass as a timeout.
  EXPECT_GT(server.Queries(), 0) << "the query never reached the configured name server";
}

}  // namespace
}  // namespace quillfen::agent

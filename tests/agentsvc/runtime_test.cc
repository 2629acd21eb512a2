#include "agentsvc/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "testing/await.h"

namespace quillfen::agentsvc {
namespace {

agent::Identity sampleIdentity() {
  return agent::Identity{.AgentID = "sys1/oci/inst1",
                         .SystemID = "sys1",
                         .InstanceID = "inst1",
                         .HostID = "sys1",
                         .Hostname = "h1",
                         .Service = "oci",
                         .Version = "0.2",
                         .ProtocolVersion = "1",
                         .StartedAtEpochMs = 1700000000000};
}

// answering makes a reporter of a function that answers at once.
ResourceReporter answering(std::function<agent::ResourceReport(Runtime&)> report) {
  return [report = std::move(report)](Runtime& rt, const mcp::RequestContext&)
             -> boost::asio::awaitable<agent::ResourceReport> { co_return report(rt); };
}

agent::ResourceReport refreshed(Runtime& rt) { return testenv::Await(rt.RefreshResources({})); }

std::string text(const json::value& v) {
  // An encoding failure becomes text in angle brackets, so a comparison fails with the reason in
  // view instead of reading an empty result.
  auto s = EncodeJSON(v);
  return s ? *s : "<" + s.error().Message() + ">";
}

TEST(Runtime, WithoutReporterTheDigestStaysEmpty) {
  Runtime rt({}, sampleIdentity(), nullptr);
  EXPECT_TRUE(refreshed(rt).Empty());
  EXPECT_TRUE(rt.ID().Resources.Empty());
  EXPECT_EQ(text(json::value_from(rt.ID())).find("\"resources\""), std::string::npos);
}

TEST(Runtime, RefreshStoresTheReportForEveryReader) {
  int calls = 0;
  Runtime rt({}, sampleIdentity(), answering([&calls](Runtime& self) {
    // The reporter runs without the lock: reading the runtime must not deadlock.
    EXPECT_EQ(self.Stamp().AgentID, "sys1/oci/inst1");
    EXPECT_EQ(self.ID().HostID, "sys1");
    ++calls;
    return agent::ResourceReport{.Counts = {{"image", calls}},
                                 .Samples = {{"image", {"alpine"}}},
                                 .ReportedAtEpochMs = 1700000000001};
  }));
  EXPECT_TRUE(rt.ID().Resources.Empty()) << "no refresh yet";

  const agent::ResourceReport first = refreshed(rt);
  EXPECT_EQ(first.Counts.at("image"), 1);
  EXPECT_EQ(rt.ID().Resources.Counts, first.Counts);
  EXPECT_EQ(refreshed(rt).Counts.at("image"), 2);
  EXPECT_EQ(calls, 2);

  const agent::Identity id = rt.ID();
  EXPECT_EQ(id.Resources.Counts.at("image"), 2);
  EXPECT_EQ(id.Resources.Samples.at("image"), std::vector<std::string>{"alpine"});

  const json::value env = rt.Envelope("image", json::array{"a", "b"}, 7);
  EXPECT_EQ(env.at("agent").at("resources").at("counts").at("image"), 2);
  EXPECT_EQ(env.at("agentId"), "sys1/oci/inst1");
  EXPECT_EQ(env.at("hostname"), "h1");
  EXPECT_EQ(env.at("kind"), "image");
  EXPECT_EQ(env.at("count"), 7);  // as the caller counted
  EXPECT_EQ(text(env.at("items")), R"(["a","b"])");

  const AgentStamp stamp = rt.Stamp();
  EXPECT_EQ(stamp.HostID, "sys1");
  EXPECT_EQ(stamp.Hostname, "h1");
  EXPECT_EQ(stamp.AgentID, "sys1/oci/inst1");
  EXPECT_EQ(calls, 2) << "reading never runs the reporter";
}

TEST(Runtime, ReplacedIdentityKeepsTheLatestReport) {
  Runtime rt({}, sampleIdentity(), answering([](Runtime&) {
    return agent::ResourceReport{.Counts = {{"container", 3}}};
  }));
  refreshed(rt);
  agent::Identity changed = rt.ID();
  changed.StreamEndpoint.clear();
  changed.Resources = {};  // whatever the caller held, the stored report wins
  changed.Hostname = "h2";
  rt.ReplaceIdentity(changed);
  EXPECT_EQ(rt.ID().Hostname, "h2");
  EXPECT_EQ(rt.ID().Resources.Counts.at("container"), 3);
}

TEST(Runtime, ConcurrentRefreshesEachGetTheirOwnReport) {
  std::atomic<int64_t> next{0};
  thread_local int64_t lastMade = -1;
  Runtime rt({}, sampleIdentity(), answering([&next](Runtime&) {
    lastMade = ++next;
    return agent::ResourceReport{.Counts = {{"image", lastMade}}};
  }));
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (refreshed(rt).Counts.at("image") != lastMade) ++mismatches;
        // Whatever a reader sees is some complete report, never a torn one.
        const agent::Identity id = rt.ID();
        if (id.Resources.Counts.size() != 1 || id.AgentID != "sys1/oci/inst1") ++mismatches;
        if (rt.Stamp().HostID != "sys1") ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(next.load(), 800);
  EXPECT_GT(rt.ID().Resources.Counts.at("image"), 0);
}

}  // namespace
}  // namespace quillfen::agentsvc

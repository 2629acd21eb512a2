// Driver and endpoint selection: names, environment precedence, the socket
// existence check and the messages of both paths.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "hostsys/ociapi/internal.h"

namespace quillfen::hostsys::ociapi {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// engineEnv sets the engine variables of one case and restores them after.
class engineEnv {
 public:
  // Goes through all three names, not just those in the map: a variable the case leaves out is
  // unset, so a setting of the host or of an earlier case cannot change the result.
  explicit engineEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : {"QUILLFEN_OCI_ENDPOINT", "QUILLFEN_PODMAN_SOCK", "CONTAINER_HOST"}) {
      const char* prior = std::getenv(name);
      // Keeps unset apart from set to the empty string, since the destructor must bring back
      // either one exactly; the value is copied before the calls below may replace the
      // environment's own storage.
      saved_[name] = prior ? std::optional<std::string>(prior) : std::nullopt;
      auto it = values.find(name);
      if (it == values.end())
        ::unsetenv(name);
      else
        ::setenv(name, it->second.c_str(), 1);
    }
  }
  ~engineEnv() {
    for (const auto& [name, v] : saved_) {
      if (v)
        ::setenv(name.c_str(), v->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(DefaultEndpoint, EnvironmentPrecedence) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", {}, "/var/run/podman/podman.sock"},
      {"endpoint unchanged, prefix kept",
       {{"QUILLFEN_OCI_ENDPOINT", "unix:///run/x.sock"}, {"QUILLFEN_PODMAN_SOCK", "/b"}},
       "unix:///run/x.sock"},
      {"empty endpoint falls to podman sock over container host",
       {{"QUILLFEN_OCI_ENDPOINT", ""},
        {"QUILLFEN_PODMAN_SOCK", "/b.sock"},
        {"CONTAINER_HOST", "unix:///c.sock"}},
       "/b.sock"},
      {"container host unix", {{"CONTAINER_HOST", "unix:///c.sock"}}, "/c.sock"},
      {"container host only the scheme", {{"CONTAINER_HOST", "unix://"}}, ""},
      {"container host other scheme", {{"CONTAINER_HOST", "tcp://h:1"}},
       "/var/run/podman/podman.sock"},
      {"container host without scheme", {{"CONTAINER_HOST", "/c.sock"}},
       "/var/run/podman/podman.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engineEnv env(c.env);
    EXPECT_EQ(defaultEndpoint(), c.want);
  }
}

// Gives each test its own temporary directory with a plain file in place of the socket, so Open
// can succeed with no engine listening.
class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it made.
    char tmpl[] = "/tmp/qsel.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sock_ = dir_ / "e.sock";
    std::ofstream(sock_.string()) << "";  // existence is all Open checks
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  fs::path sock_;
};

TEST_F(OpenTest, DriverNames) {
  struct Case {
    std::string driver;
    bool ok;
  };
  // Case and outer white space, tabs and newlines included, do not matter, but a space inside the
  // name does: "\tAuto\n" is accepted and "pod man" is not.
  const Case cases[] = {{"", true},        {"auto", true},   {" Podman ", true}, {"LIBPOD", true},
                        {"\tAuto\n", true}, {"docker", false}, {"pod man", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driver);
    auto m = Open(c.driver, sock_.string(), seconds(5));
    ASSERT_EQ(m.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*m)->Backend(), "podman");
    }
  }
  // The message quotes the name after trimming and lower-casing, so " Docker " is reported as
  // "docker".
  auto docker = Open(" Docker ", sock_.string(), seconds(5));
  ASSERT_FALSE(docker);
  EXPECT_EQ(docker.error().Message(), "ociapi: unknown driver \"docker\" (registered: podman)");
}

TEST_F(OpenTest, TimeoutDefaultsToThirtySeconds) {
  struct Case {
    Duration given, want;
  };
  // Zero and negative both mean no choice was made and become 30 seconds; a positive value is
  // kept.
  const Case cases[] = {{Duration::zero(), seconds(30)},
                        {-seconds(1), seconds(30)},
                        {seconds(5), seconds(5)}};
  for (const Case& c : cases) {
    auto m = Open("podman", sock_.string(), c.given);
    ASSERT_TRUE(m) << m.error().Message();
    // The timeout is read through the concrete driver type. The pointer form of the cast gives
    // null for another type, which the next check turns into a plain test failure.
    auto* pm = dynamic_cast<podmanManager*>(m->get());
    ASSERT_NE(pm, nullptr);
    EXPECT_EQ(pm->HTTP().Timeout(), c.want);
  }
}

TEST_F(OpenTest, UnixPrefixRemovedOnceByTheDriver) {
  // Open gets an empty endpoint below and so takes this one, prefix and all; the driver must then
  // end up with the bare path. The object has to live until Open has read the environment.
  engineEnv env({{"QUILLFEN_OCI_ENDPOINT", "unix://" + sock_.string()}});
  auto m = Open("", "", seconds(1));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(dynamic_cast<podmanManager&>(**m).Endpoint(), sock_.string());
}

TEST_F(OpenTest, MissingSocket) {
  const std::string missing = (dir_ / "none.sock").string();
  // With the driver named outright, its own error comes back unwrapped and shows the path without
  // the prefix.
  auto direct = Open("podman", "unix://" + missing, seconds(1));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Message(),
            "podman socket " + missing + ": stat " + missing + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(direct.error()));

  // With "auto" the same error is wrapped: the outer text names the endpoint as it was given,
  // prefix included, and the driver's message follows. The wrapping must keep the not-exist kind,
  // so callers can still test for it.
  auto automatic = Open("auto", "unix://" + missing, seconds(1));
  ASSERT_FALSE(automatic);
  EXPECT_EQ(automatic.error().Message(), "ociapi: no OCI backend available (tried podman at unix://" +
                                             missing + "): " + direct.error().Message());
  EXPECT_TRUE(IsNotExist(automatic.error()));

  // Nothing set and nothing at the default path: the default is named.
  engineEnv env({});
  // A socket at the default path would let Open succeed, so the rest cannot be checked on such a
  // host. The skip stands after the checks on the temporary directory, which have run by then.
  if (fs::exists("/var/run/podman/podman.sock")) GTEST_SKIP() << "this host runs an engine";
  auto byDefault = Open("", "", Duration::zero());
  ASSERT_FALSE(byDefault);
  EXPECT_EQ(byDefault.error().Message(),
            "ociapi: no OCI backend available (tried podman at /var/run/podman/podman.sock): "
            "podman socket /var/run/podman/podman.sock: stat /var/run/podman/podman.sock: no "
            "such file or directory");
}

TEST(RecordJSON, OmitsEmptyMembers) {
  struct Case {
    json::value v;
    std::string want;
  };
  // Texts are compared whole, so member order counts too. An unset timeout is left out but an
  // explicit 0 is written, as the two are different requests; a false force is left out, whereas a
  // false all is still written.
  const Case cases[] = {
      {json::value_from(PullSpec{.Reference = "r"}), R"({"reference":"r"})"},
      {json::value_from(PullSpec{.Reference = "r", .Platform = "linux/arm64"}),
       R"({"reference":"r","platform":"linux/arm64"})"},
      {json::value_from(RemoveImageOpts{}), "{}"},
      {json::value_from(RemoveContainerOpts{.Force = true}), R"({"force":true})"},
      {json::value_from(StopContainerOpts{}), "{}"},
      {json::value_from(StopContainerOpts{.TimeoutSec = 0}), R"({"timeoutSec":0})"},
      {json::value_from(ListContainersFilter{}), R"({"all":false})"},
      {json::value_from(CreateContainerSpec{.Name = "n", .Image = "i", .Labels = {{"a", "b"}}}),
       R"({"name":"n","image":"i","labels":{"a":"b"}})"},
  };
  for (const Case& c : cases) {
    auto got = EncodeJSON(c.v);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
}

}  // namespace
}  // namespace quillfen::hostsys::ociapi

// The text helpers and the two mappers of the Podman driver.
#include <gtest/gtest.h>

#include "hostsys/ociapi/internal.h"

namespace quillfen::hostsys::ociapi {
namespace {

TEST(Escaping, QueryAndPath) {
  struct Case {
    std::string in, query, path;
  };
  const Case cases[] = {
      {"library/alpine:latest", "library/alpine:latest", "library%2Falpine:latest"},
      {"r@sha256:ab", "r%40sha256:ab", "r@sha256:ab"},
      {"a b", "a%20b", "a b"},
      {"\xC3\xA9", "%C3%A9", "\xC3\xA9"},
      {"A-z_0.9~", "A-z_0.9~", "A-z_0.9~"},
      {"a&b=c?d#e%", "a%26b%3Dc%3Fd%23e%25", "a&b=c?d#e%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(urlQueryEscape(c.in), c.query);
    EXPECT_EQ(pathEscape(c.in), c.path);
  }
}

TEST(Truncate, CutsAtCharacterBoundary) {
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {std::string(120, 'x'), 120, std::string(120, 'x')},
      {std::string(121, 'x'), 120, std::string(120, 'x') + "\u2026"},
      // byte 200 (index 199..200) splits é: the whole character goes
      {std::string(199, 'x') + e + "y", 200, std::string(199, 'x') + "\u2026"},
      {std::string(198, 'x') + e + "y", 200, std::string(198, 'x') + e + "\u2026"},
      {e + e, 1, "\u2026"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(truncate(c.in, c.limit), c.want);
  }
}

TEST(MapPodmanImage, IdentifierFallbacks) {
  struct Case {
    podmanImageJSON in;
    std::string id, reference;
  };
  const Case cases[] = {
      {{.Id = "i", .Names = {"n1", "n2"}, .Digest = "d"}, "i", "n1"},
      {{.Names = {"n1"}, .Digest = "d"}, "d", "n1"},
      {{.Names = {"n1"}}, "n1", "n1"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    const domain::Image img = mapPodmanImage(c.in);
    EXPECT_EQ(img.Meta.ID, c.id);
    EXPECT_EQ(img.Meta.Name, c.reference);
    EXPECT_EQ(img.Reference, c.reference);
    EXPECT_EQ(img.Runtime, "podman");
  }
  const domain::Image full =
      mapPodmanImage({.Id = "i", .Names = {"a", "b"}, .Digest = "sha256:x", .Size = 42});
  auto text = EncodeJSON(json::value_from(full));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"i","name":"a","reference":"a","digest":"sha256:x","sizeBytes":42,)"
            R"("names":["a","b"],"runtime":"podman"})");
}

TEST(MapPodmanImageInspect, NamesFallBackToRepoTags) {
  const domain::Image tagged = mapPodmanImageInspect(
      {.Digest = "d", .Size = 7, .Os = "freebsd", .Architecture = "amd64", .RepoTags = {"t:1"}});
  EXPECT_EQ(tagged.Meta.ID, "d");
  EXPECT_EQ(tagged.Reference, "t:1");
  EXPECT_EQ(tagged.Names, std::vector<std::string>{"t:1"});
  EXPECT_EQ(tagged.OS, "freebsd");
  EXPECT_EQ(tagged.Arch, "amd64");

  const domain::Image named =
      mapPodmanImageInspect({.Id = "i", .Names = {"n"}, .RepoTags = {"t:1"}});
  EXPECT_EQ(named.Meta.ID, "i");
  EXPECT_EQ(named.Names, std::vector<std::string>{"n"});
  // No name at all: the identifier does not fall back further.
  EXPECT_EQ(mapPodmanImageInspect({}).Meta.ID, "");
}

}  // namespace
}  // namespace quillfen::hostsys::ociapi

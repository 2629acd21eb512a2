// The text helpers and the two mappers of the Podman driver.
#include <gtest/gtest.h>

#include "base/text.h"
#include "hostsys/ociapi/internal.h"

namespace quillfen::hostsys::ociapi {
namespace {

TEST(Escaping, OnlyUnreservedCharactersStayAsTheyAre) {
  struct Case {
    std::string in, want;  // the same for a path segment and a query value
  };
  // Escaping works on bytes and writes upper-case hex, so the two bytes of é become %C3%A9. A
  // space becomes %20 rather than a plus sign, which lets one form serve both places, and a slash
  // becomes %2F, so a reference stays a single path segment.
  const Case cases[] = {
      {"library/alpine:latest", "library%2Falpine%3Alatest"},
      {"r@sha256:ab", "r%40sha256%3Aab"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {"A-z_0.9~", "A-z_0.9~"},
      {"a&b=c?d#e%", "a%26b%3Dc%3Fd%23e%25"},
      {"r?force=true", "r%3Fforce%3Dtrue"},
      {"+;,'()*![]$", "%2B%3B%2C%27%28%29%2A%21%5B%5D%24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(urlQueryEscape(c.in), c.want);
    EXPECT_EQ(pathEscape(c.in), c.want);
  }
}

// A segment of one or two dots alone would be a step of the path: escaped
// whole, it is a name; longer runs of dots, or dots among other characters,
// are names already.
TEST(Escaping, DotStepsAreEscapedInAPathSegmentOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {".", "%2E"}, {"..", "%2E%2E"}, {"...", "..."}, {".a", ".a"}, {"a..", "a.."}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(pathEscape(in), want);
    EXPECT_EQ(urlQueryEscape(in), in);
  }
}

TEST(Escaping, ControlBytesAreRefused) {
  // The length 3 is needed for the second string: without it the constructor would stop at the
  // zero byte and the test would see a harmless "a".
  for (const std::string& bad : {std::string("a\r\nb"), std::string("a\0b", 3), std::string("\x7F"),
                                std::string("\t"), std::string("\x1F")}) {
    // Quoted, so that control bytes show up readably in the failure output.
    SCOPED_TRACE(Quote(bad));
    auto r = refuseControlBytes("image ref", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "ociapi: image ref " + Quote(bad) + " holds a control character");
  }
  // Spaces, URL marks and bytes above 0x7F pass here; making them fit for a URL is left to the
  // escaping functions.
  EXPECT_TRUE(refuseControlBytes("image ref", "reg:5000/a b?c#d%e\xC3\xA9"));
  // A long text is quoted in part only.
  auto longOne = refuseControlBytes("image ref", std::string(1000, 'x') + "\n");
  // The newline sits at index 1000, far behind the 200 bytes that are quoted: the whole text is
  // checked and only the message is shortened.
  ASSERT_FALSE(longOne);
  EXPECT_EQ(longOne.error().Message(),
            "ociapi: image ref \"" + std::string(200, 'x') + "\u2026\" holds a control character");
}

TEST(Truncate, CutsAtCharacterBoundary) {
  const std::string e = "\xC3\xA9";  // two bytes
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  // The limit counts bytes of the input, and the ellipsis comes on top: 121 bytes with limit 120
  // give 120 plus the mark, while exactly 120 stay untouched. With 198 bytes before it, é ends
  // right at 200 and is kept. If not even the first character fits, only the mark is left.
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
  // The identifier is the first of id, digest and first name that is not empty; the reference is
  // the first name alone. An image with none of them maps to empty strings, not to an error.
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
  // Both names are kept in the list, though only the first becomes name and reference; the unset
  // OS and architecture do not appear in the text.
  const domain::Image full =
      mapPodmanImage({.Id = "i", .Names = {"a", "b"}, .Digest = "sha256:x", .Size = 42});
  auto text = EncodeJSON(json::value_from(full));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"i","name":"a","reference":"a","digest":"sha256:x","sizeBytes":42,)"
            R"("names":["a","b"],"runtime":"podman"})");
}

TEST(MapPodmanImageInspect, NamesFallBackToRepoTags) {
  // Without an id the digest takes its place, and the repo tags stand in for the missing names.
  const domain::Image tagged = mapPodmanImageInspect(
      {.Digest = "d", .Size = 7, .Os = "freebsd", .Architecture = "amd64", .RepoTags = {"t:1"}});
  EXPECT_EQ(tagged.Meta.ID, "d");
  EXPECT_EQ(tagged.Reference, "t:1");
  EXPECT_EQ(tagged.Names, std::vector<std::string>{"t:1"});
  EXPECT_EQ(tagged.OS, "freebsd");
  EXPECT_EQ(tagged.Arch, "amd64");

  // Once there are names, the repo tags are ignored rather than merged in.
  const domain::Image named =
      mapPodmanImageInspect({.Id = "i", .Names = {"n"}, .RepoTags = {"t:1"}});
  EXPECT_EQ(named.Meta.ID, "i");
  EXPECT_EQ(named.Names, std::vector<std::string>{"n"});
  // No name at all: the identifier does not fall back further.
  EXPECT_EQ(mapPodmanImageInspect({}).Meta.ID, "");
}

}  // namespace
}  // namespace quillfen::hostsys::ociapi

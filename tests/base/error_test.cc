/*
 * Checks that errors keep their identity and system code when wrapped, and that file reading
 * reports its failures through them. Wrapping builds a chain from the outer error to its cause; Is
 * and Code look along that chain, while the message is whatever text the caller composed.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/file.h"

namespace quillfen {
namespace {

// Containers such as std::vector move elements when they grow only if the move cannot throw, and
// otherwise copy them.
static_assert(std::is_nothrow_move_constructible_v<Error>);
static_assert(std::is_copy_constructible_v<Error>);

const Error ErrSentinel = Error::New("unknown tool");

TEST(Error, WrapKeepsTheCauseTestable) {
  // Wrap adds no text of its own, so the caller repeats the cause's message where it should be
  // seen.
  const Error wrapped = Error::Wrap(ErrSentinel.Message() + ": x", ErrSentinel);
  const Error outer = Error::Wrap("mcp: call failed: " + wrapped.Message(), wrapped);
  EXPECT_EQ(outer.Message(), "mcp: call failed: unknown tool: x");
  EXPECT_TRUE(outer.Is(ErrSentinel));
  EXPECT_TRUE(outer.Is(wrapped));
  EXPECT_TRUE(outer.Is(outer));
  EXPECT_FALSE(wrapped.Is(outer));

  // Identity, not text: an error with the same words is another error.
  EXPECT_FALSE(Error::New("unknown tool").Is(ErrSentinel));
  const Error copy = ErrSentinel;  // copies share the identity
  EXPECT_TRUE(copy.Is(ErrSentinel));
}

TEST(Error, OSCodesTravelThroughWraps) {
  const Error e = Error::FromErrno("open /x", ENOENT);
  EXPECT_EQ(e.Message(), "open /x: no such file or directory");
  EXPECT_EQ(e.Code(), std::errc::no_such_file_or_directory);
  const Error wrapped = Error::Wrap("config: " + e.Message(), e);
  EXPECT_TRUE(IsNotExist(wrapped));
  EXPECT_EQ(wrapped.Code(), std::errc::no_such_file_or_directory);

  EXPECT_FALSE(IsNotExist(Error::FromErrno("open /x", EACCES)));
  EXPECT_FALSE(IsNotExist(Error::New("no such file or directory")));  // text alone is not enough
  EXPECT_FALSE(Error::New("plain").Code());
}

TEST(Error, ResultAndFail) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("auth: token empty");
    return 3;
  };
  EXPECT_EQ(f(true).value(), 3);
  ASSERT_FALSE(f(false).has_value());
  EXPECT_EQ(f(false).error().Message(), "auth: token empty");
  Result<> done;
  EXPECT_TRUE(done.has_value());
}

TEST(ReadFile, WholeContentAndPathNamingErrors) {
  char tmpl[] = "/tmp/quillfen-read-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  std::string big(200'000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, zero bytes included.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(write(fd, big.data(), big.size()), static_cast<ssize_t>(big.size()));
  close(fd);
  auto got = ReadFile(tmpl);
  // Removed ahead of the assertions so that a failure leaves no file behind; the second read then
  // finds the name missing.
  unlink(tmpl);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, big);

  auto missing = ReadFile(tmpl);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), std::string("open ") + tmpl + ": no such file or directory");
  EXPECT_TRUE(IsNotExist(missing.error()));

  // A directory can be opened for reading, so the failure comes from the read step and the message
  // says so.
  auto dir = ReadFile("/tmp");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "read /tmp: is a directory");
  EXPECT_FALSE(IsNotExist(dir.error()));
}

}  // namespace
}  // namespace quillfen

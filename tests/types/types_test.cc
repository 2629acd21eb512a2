/*
 * Pins down the text form of time-ordered IDs and the millisecond timestamps they are built from.
 * An ID is the minting time as zero-padded lower-case hex followed by random bytes as hex. Tests
 * of exact output swap in a fixed random source through a fixture, while the plain tests use the
 * default source and check only shape, order and clock bounds.
 */
#include "types/types.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace quillfen::types {
namespace {

// Fixed random bytes 01 23 45 67 89 ab cd ef, restored after each test.
class FixedRandom : public ::testing::Test {
 protected:
  void SetUp() override {
    SetRandomSourceForTest([](size_t n) -> quillfen::Result<std::string> {
      std::string b = "\x01\x23\x45\x67\x89\xab\xcd\xef";
      // A request for more than 8 bytes is padded with zero bytes, a shorter one is cut.
      b.resize(n);
      return b;
    });
  }
  void TearDown() override { SetRandomSourceForTest(nullptr); }
};

TEST_F(FixedRandom, ULIDLikeFormatsTimeThenRandomHighNibbleFirst) {
  EXPECT_EQ(NewULIDLikeAt(1'700'000'000'000), "018bcfe56800" "0123456789abcdef");
  EXPECT_EQ(NewULIDLikeAt(0), "000000000000" "0123456789abcdef");
  // Past 2^48 ms the time part simply grows.
  EXPECT_EQ(NewULIDLikeAt(int64_t{1} << 48), "1000000000000" "0123456789abcdef");
}

TEST(ULIDLike, ShapeAndOrderFollowTheMintingMillisecond) {
  const ID a = NewULIDLikeAt(1'700'000'000'000);
  const ID b = NewULIDLikeAt(1'700'000'000'000);
  // 12 hex digits of time plus 16 for the 8 random bytes.
  ASSERT_EQ(a.size(), 28u);
  EXPECT_TRUE(ValidID(a)) << a;
  EXPECT_EQ(a.substr(0, 12), "018bcfe56800");
  EXPECT_EQ(a.substr(0, 12), b.substr(0, 12));
  EXPECT_NE(a.substr(12), b.substr(12));  // 64 random bits

  // Zero padding keeps byte order equal to time order across digit counts.
  EXPECT_LT(NewULIDLikeAt(0xfff), NewULIDLikeAt(0x1000));
  EXPECT_LT(NewULIDLikeAt(1'700'000'000'000), NewULIDLikeAt(1'700'000'000'001));
}

TEST(ULIDLike, NowReadsTheWallClock) {
  const EpochMs before = NowEpochMs();
  const ID id = NewULIDLike();
  const EpochMs after = NowEpochMs();
  // Reads the time back from the hex prefix, which is 12 digits wide only below 2^48 ms.
  const EpochMs minted = std::stoll(id.substr(0, 12), nullptr, 16);
  EXPECT_LE(before, minted);
  EXPECT_GE(after, minted);
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  EXPECT_LE(after, wall);
}

TEST(ULIDLikeDeathTest, FailingRandomSourceStopsTheProcess) {
  // The statement runs in a child process, so the failing source never replaces the one used by
  // later tests.
  EXPECT_DEATH(
      {
        SetRandomSourceForTest(
            [](size_t) -> quillfen::Result<std::string> { return Fail("no entropy"); });
        (void)NewULIDLike();
      },
      "no entropy");
}

TEST(EpochMs, TimeAndText) {
  EXPECT_EQ(RFC3339(1'700'000'000'000), "2023-11-14T22:13:20Z");
  // Trailing zeros of the fraction are dropped: 120 ms prints as .12, and a whole second has no
  // fraction.
  EXPECT_EQ(RFC3339(1'700'000'000'120), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time(1'700'000'000'000).time_since_epoch(), std::chrono::seconds(1'700'000'000));
  EXPECT_FALSE(Valid(0));
  EXPECT_TRUE(Valid(1));
  EXPECT_FALSE(ValidID("018bcfe56800"));
  // Right length, 28 digits, but upper case is rejected.
  EXPECT_FALSE(ValidID("018BCFE568000123456789ABCDEF"));
}

}  // namespace
}  // namespace quillfen::types

/*
 * Checks the hashing, encoding, random and comparison helpers, mostly against fixed answers.
 * Digests pass through HexLower to be compared as text, so a fault there would show up in the hash
 * tests as well. The tests share no data, but the random source is global state: the test that
 * replaces it has to put it back before it ends.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <optional>

namespace quillfen {
namespace {

// The longer inputs exercise padding. The third text has 56 bytes, and with 1 marker byte and 8
// length bytes that makes 65, one too many for a 64-byte block. The last fills 15625 blocks
// exactly.
TEST(Sha256, KnownVectors) {
  EXPECT_EQ(HexLower(Sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexLower(Sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexLower(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(HexLower(Sha256(std::string(1'000'000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(HmacSha256, RFC4231Vectors) {
  struct Case {
    std::string key, data;
    std::string_view want;
  };
  // Keys of 20 and 4 bytes are padded to the 64-byte block; the one of 131 bytes is hashed first.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(HexLower(HmacSha256(c.key, c.data)), c.want);
  }
}

TEST(Encodings, HexAndBase64URL) {
  // The explicit length is needed because the text starts with a zero byte.
  EXPECT_EQ(HexLower(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(HexLower(""), "");
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg"},         {"fo", "Zm8"},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg"},  {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "-_8"},  // "+/8=" in the standard alphabet
      {"\xff\xff\xff", "____"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Base64URL(c.in), c.want);
  }
}

TEST(Encodings, DecodeBase64) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> want;
  };
  // Five characters leave a single one over, 6 bits, which is less than a byte. In Zm9vYh== the h
  // stands for 100001, whose last four bits belong to no byte and must be zero, as in g.
  const Case cases[] = {
      {"", ""},
      {"Zm9vYmFy", "foobar"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYg", "foob"},  // padding may be left out
      {"Zm9vYmE=", "fooba"},
      {"+/8=", "\xfb\xff"},
      {"-_8", std::nullopt},     // the URL-safe alphabet is another encoding
      {"Zm9vY", std::nullopt},   // no encoding is that long
      {"Zm=9", std::nullopt},    // "=" inside
      {"Zm9vYh==", std::nullopt},  // bits beyond the last byte
      {"Zm9v\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = DecodeBase64(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) { EXPECT_EQ(*got, *c.want); }
  }
}

TEST(RandomBytes, LengthFreshnessAndTestSource) {
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0)->size(), 0u);

  SetRandomSourceForTest([](size_t n) -> Result<std::string> { return std::string(n, 'r'); });
  EXPECT_EQ(*RandomBytes(3), "rrr");
  // Without this reset, later callers in the same process would get the letter r instead of random
  // bytes.
  SetRandomSourceForTest(nullptr);
  EXPECT_NE(*RandomBytes(16), std::string(16, 'r'));
}

TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

}  // namespace
}  // namespace quillfen

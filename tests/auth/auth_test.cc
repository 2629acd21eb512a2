#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "auth/token_id.h"
#include "auth/validator.h"
#include "base/crypto.h"

namespace quillfen::auth {
namespace {

// A fresh directory per test, removed with everything in it afterwards.
class TokenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "auth_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string File(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST(Validator, ComparesStrippedTokensExactly) {
  auto v = NewValidatorFromString("  s3cret-Token\t\n");
  ASSERT_TRUE(v.has_value());
  struct Case {
    std::string_view presented;
    bool want;
  };
  const Case cases[] = {
      {"s3cret-Token", true},
      {" \ts3cret-Token \r\n", true},  // surrounding white space is not part of the token
      {"s3cret-token", false},         // letter case matters
      {"s3cret-Toke", false},          // a prefix
      {"s3cret-Tokenn", false},        // longer
      {"s3cret Token", false},
      {"", false},
      {"   ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.presented));
    EXPECT_EQ((*v)->Valid(c.presented), c.want);
  }
}

TEST(Validator, BlankTokenIsRefused) {
  for (std::string_view token : {"", " ", "\t\r\n "}) {
    auto v = NewValidatorFromString(token);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), "auth: empty token");
    EXPECT_TRUE(v.error().Is(ErrEmptyToken));
  }
}

TEST(Validator, SetTokenAndValidHeader) {
  auto v = NewValidatorFromString("old");
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE((*v)->SetToken("  ").has_value());
  EXPECT_TRUE((*v)->Valid("old"));  // a refused token leaves the old one in place
  ASSERT_TRUE((*v)->SetToken(" new ").has_value());
  EXPECT_FALSE((*v)->Valid("old"));

  struct Case {
    std::string_view header;
    bool want;
  };
  const Case cases[] = {
      {"Bearer new", true}, {"bearer new", true}, {"BEARER   new  ", true},
      {"new", true},        {"Bearer", false},    {"Basic new", false},
      {"Bearer old", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header));
    EXPECT_EQ((*v)->ValidHeader(c.header), c.want);
  }
}

TEST_F(TokenFiles, FileTokenIsItsFirstNonBlankLine) {
  struct Case {
    std::string content;
    std::string want;  // empty: "auth: empty token"
  };
  const Case cases[] = {
      {"tok\n", "tok"},
      {"\n\n  tok  \nsecond line\nthird\n", "tok"},
      {"tok\r\nrest", "tok"},  // the carriage return goes with the stripping
      {"  a b  \n", "a b"},
      {"", ""},
      {" \n\t\n", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto v = NewValidatorFromFile(File("token" + std::to_string(n++), c.content));
    if (c.want.empty()) {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().Message(), "auth: empty token");
      continue;
    }
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_TRUE((*v)->Valid(c.want));
    EXPECT_FALSE((*v)->Valid("second line"));
  }
}

TEST_F(TokenFiles, MissingFileErrorNamesThePath) {
  const std::string path = dir_ + "/absent";
  auto v = NewValidatorFromFile(path);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(IsNotExist(v.error()));
  EXPECT_NE(v.error().Message().find(path), std::string::npos) << v.error().Message();
}

TEST_F(TokenFiles, ConfigPrefersTheTokenFile) {
  const std::string file = File("token", "from-file\n");
  File("token ", "other-file\n");

  auto v = NewValidatorFromConfig("inline", file);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)->Valid("from-file"));
  EXPECT_FALSE((*v)->Valid("inline"));

  // A blank path means no file.
  v = NewValidatorFromConfig("inline", " \t");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)->Valid("inline"));

  // The path is used unstripped: trailing blanks name another file.
  v = NewValidatorFromConfig("inline", file + " ");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)->Valid("other-file"));

  // An empty file does not fall back to the inline token.
  v = NewValidatorFromConfig("inline", File("empty", "\n"));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), "auth: empty token");

  v = NewValidatorFromConfig("inline", dir_ + "/absent");
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(IsNotExist(v.error()));
}

TEST(TokenLabels, IdentifierAndFingerprint) {
  const std::string fpAbc = "ba7816bf8f01";  // SHA-256("abc")
  struct Case {
    std::string_view authorization;
    std::string_view id;
    std::string_view fp;  // "*": the fingerprint of `token` below
    std::string_view token = {};
  };
  const Case cases[] = {
      {"Bearer abc", "", fpAbc},
      {"abc", "", fpAbc},
      {"  Bearer   abc  ", "", "*", "Bearer   abc"},  // the scheme is not at the very start
      {"Bearer quillfen_ops1.s3cret", "quillfen_ops1", "*", "quillfen_ops1.s3cret"},
      {"Bearer quillfen_a.b.c", "quillfen_a", "*", "quillfen_a.b.c"},
      {"Bearer tok_web.xyz", "tok_web", "*", "tok_web.xyz"},
      {"quillfen_nodot", "", "*", "quillfen_nodot"},
      {"quillfen_.secret", "", "*", "quillfen_.secret"},  // empty identifier part
      // The family prefix is tried first; its failure does not fall through.
      {"quillfen_tok_x", "", "*", "quillfen_tok_x"},
      {"tok_.x", "", "*", "tok_.x"},
      {"Tok_a.b", "", "*", "Tok_a.b"},
      // Only the exact scheme word is removed; other spellings stay in the label.
      {"bearer quillfen_a.b", "", "*", "bearer quillfen_a.b"},
      {"Bearer  \tabc", "", fpAbc},
      {"Bearer ", "", ""},
      {"Bearer", "", "*", "Bearer"},
      {"", "", ""},
      {"   ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.authorization));
    EXPECT_EQ(TokenID(c.authorization), c.id);
    const std::string wantFP =
        c.fp == "*" ? HexLower(Sha256(c.token)).substr(0, 12) : std::string(c.fp);
    EXPECT_EQ(TokenFingerprint(c.authorization), wantFP);
  }
}

}  // namespace
}  // namespace quillfen::auth

/*
 * Pins the text helpers byte for byte, mostly through tables of an input and the exact output
 * wanted. It covers quoting, list printing, trimming, ASCII-only case handling and UTC time
 * stamps, and keeps no state between cases.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace quillfen {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"audit.jsonl", R"("audit.jsonl")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\tc\r", R"("a\nb\tc\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc2\x85", R"("\u0085")"},  // C1 control
      {"héllo ✓", "\"héllo ✓\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Text, ListTrimAndCase) {
  EXPECT_EQ(ListText({}), "[]");
  EXPECT_EQ(ListText({"image.pull"}), "[image.pull]");
  EXPECT_EQ(ListText({"a", "b c"}), "[a b c]");

  EXPECT_EQ(TrimSpace(" \t disabled \r\n"), "disabled");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("x"), "x");

  EXPECT_EQ(ToLowerASCII("OFF Ä"), "off Ä");
  EXPECT_TRUE(EqualFoldASCII("hostId", "HOSTID"));
  // Full Unicode folding would map these two signs to k and s, so a match here would mean folding
  // had gone beyond ASCII.
  EXPECT_FALSE(EqualFoldASCII("kind", "\u212Aind"));  // Kelvin sign
  EXPECT_FALSE(EqualFoldASCII("status", "\u017Ftatus"));  // long s
  EXPECT_FALSE(EqualFoldASCII("a", "ab"));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // 0x40 and 0x60 are not letters
}

TEST(FormatRFC3339Nano, UTCWithTrimmedFraction) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t ns;
    std::string_view want;
  };
  // Trailing zeros of the fraction go, and the point with them when nothing is left: 100'000'000
  // ns prints as .1. Times before 1970 round down to the second, so -1 ns is 23:59:59 plus
  // 999'999'999 ns.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'769'850'307'000'000'000, "2026-01-31T09:05:07Z"},
      {1'769'850'307'123'456'789, "2026-01-31T09:05:07.123456789Z"},
      {1'769'850'307'100'000'000, "2026-01-31T09:05:07.1Z"},
      {1'769'850'307'000'000'010, "2026-01-31T09:05:07.00000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339Nano(WallTime(nanoseconds(c.ns))), c.want);
  }
}

}  // namespace
}  // namespace quillfen

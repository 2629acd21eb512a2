/*
 * Checks a resource reference's text form, JSON form and validity against one table, including
 * empty parts and characters that need care.
 */
#include "resource/resource.h"

#include <gtest/gtest.h>

namespace quillfen::resource {
namespace {

TEST(Ref, TextAndJSON) {
  struct Case {
    Ref ref;
    std::string_view text, json;
    bool valid;
  };
  const Case cases[] = {
      {{"tool", "image.list"}, "tool:image.list", R"({"kind":"tool","id":"image.list"})", true},
      {{}, ":", R"({"kind":"","id":""})", false},
      {{"image", ""}, "image:", R"({"kind":"image","id":""})", false},
      {{"a<b", "x:y"}, "a<b:x:y", R"({"kind":"a\u003cb","id":"x:y"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.ref.String(), c.text);
    EXPECT_EQ(c.ref.Valid(), c.valid);
    EXPECT_EQ(*EncodeJSON(json::value_from(c.ref)), c.json);
  }
}

}  // namespace
}  // namespace quillfen::resource

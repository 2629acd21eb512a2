/*
 * Compares a Message's JSON text exactly, including omitted and sorted params, and checks which
 * keys Valid accepts.
 */
#include "i18n/i18n.h"

#include <gtest/gtest.h>

namespace quillfen::i18n {
namespace {

TEST(Message, ParamsOmittedWhenEmptyAndWrittenInByteOrder) {
  EXPECT_EQ(*EncodeJSON(json::value_from(Message{.Key = "common.success"})),
            R"({"key":"common.success"})");
  EXPECT_EQ(*EncodeJSON(json::value_from(Message{})), R"({"key":""})");
  const Message m{.Key = "jail.missing", .Params = {{"name", "web"}, {"Host", "h1"}}};
  EXPECT_EQ(*EncodeJSON(json::value_from(m)),
            R"({"key":"jail.missing","params":{"Host":"h1","name":"web"}})");
}

TEST(Message, Valid) {
  EXPECT_TRUE(Message{.Key = "common.success"}.Valid());
  // An empty key, a dot at either end and a space inside are each enough to make it invalid.
  for (const char* bad : {"", ".x", "x.", "a b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Message{.Key = bad}.Valid());
  }
}

}  // namespace
}  // namespace quillfen::i18n

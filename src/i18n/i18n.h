// Translatable message keys with their parameters. Pure values.
#pragma once

#include <map>
#include <string>

#include "base/json.h"

namespace quillfen::i18n {

using Key = std::string;  // dotted, e.g. "common.success"

bool ValidKey(const Key& k);  // non-empty dotted words without blanks

struct Message {
  i18n::Key Key;
  std::map<std::string, std::string> Params;  // omitted when empty

  bool Valid() const { return ValidKey(Key); }
};

void tag_invoke(json::value_from_tag, json::value& v, const Message& m);

}  // namespace quillfen::i18n

/*
 * Checks that message keys are well formed and turns a message into JSON, without a "params"
 * member when it has none.
 */
#include "i18n/i18n.h"

namespace quillfen::i18n {

bool ValidKey(const Key& k) {
  if (k.empty() || k.front() == '.' || k.back() == '.') return false;
  for (char c : k)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

void tag_invoke(json::value_from_tag, json::value& v, const Message& m) {
  json::object o;
  Put(o, "key", m.Key);
  PutOmitEmpty(o, "params", m.Params);
  v = std::move(o);
}

}  // namespace quillfen::i18n

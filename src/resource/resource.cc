/*
 * Writes a reference as a JSON object with separate kind and id members, not as the joined text
 * that String gives.
 */
#include "resource/resource.h"

namespace quillfen::resource {

void tag_invoke(json::value_from_tag, json::value& v, const Ref& r) {
  json::object o;
  Put(o, "kind", r.Kind);
  Put(o, "id", r.ID);
  v = std::move(o);
}

}  // namespace quillfen::resource

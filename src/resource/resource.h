// References to resources: a kind and an id, written "kind:id". Pure values.
#pragma once

#include <string>

#include "base/json.h"

namespace quillfen::resource {

using Kind = std::string;  // "tool", "image", "container", ...
using ID = std::string;    // one resource of a kind

struct Ref {
  resource::Kind Kind;
  resource::ID ID;

  std::string String() const { return Kind + ":" + ID; }
  bool Valid() const { return !Kind.empty() && !ID.empty(); }
};

void tag_invoke(json::value_from_tag, json::value& v, const Ref& r);

}  // namespace quillfen::resource

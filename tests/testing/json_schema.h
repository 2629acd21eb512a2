// A checker for the part of JSON Schema the agent's output schemas use:
// "type" (one name or a list), "properties", "required", "items",
// "additionalProperties" (false or a schema) and "enum". A keyword outside
// that set fails the check, so a schema cannot silently claim more than is
// checked.
#pragma once

#include <string>

#include "base/json.h"

namespace quillfen::testenv {

// SchemaViolation answers where `value` first breaks `schema` ("/items/0/id:
// want string, got number"), or the empty text when it meets it.
std::string SchemaViolation(const json::object& schema, const json::value& value);

}  // namespace quillfen::testenv

// Output schemas: the shapes of tool answers as JSON Schema objects, which a
// tool's record carries so that clients may read its answer as structured
// content. Built once at registration; pure functions.
//
// A schema names the members an answer always writes as required and those
// left out when empty as optional, so every answer a tool can give meets it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quillfen::agentsvc {

// Typed: {"type":<type>}.
json::object Typed(std::string_view type);
// ListOf: an array of `item`.
json::object ListOf(json::object item);
// MapOf: an object whose every member is a `value`.
json::object MapOf(json::object value);
// Shape: an object of `properties`, the `required` ones always present.
json::object Shape(json::object properties, const std::vector<std::string>& required);

// The documents of the agent tools, which the service tools embed.
json::object IdentitySchema();
json::object HeartbeatSchema();
json::object RegistrationSchema();
// InventorySchema is a listing's envelope around `items`.
json::object InventorySchema(json::object items);
// TaskSchema is the task a changing tool answers with.
json::object TaskSchema();
// ReceiptSchema is the answer of a tool that acts: the agent, its task, and
// `more` members, all present.
json::object ReceiptSchema(json::object more = {});

}  // namespace quillfen::agentsvc

// Argument handling and receipts shared by every service's tool handlers.
// Pure functions (AcceptedTask also reads the clock and the random source).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "domain/domain.h"

namespace quillfen::agentsvc {

// DecodeArgs decodes a tool's raw arguments into the bound fields with the
// reader's usual leniency (names ignore case, the last occurrence wins, a
// null keeps what came before it, unknown members are ignored, missing ones
// leave their field as it was), read as CanonicalMembers writes them, which
// is what a call's audit entry records. Empty or "null" arguments read
// as {}; a malformed text or a member of the wrong type fails with the
// reader's error.
Result<void> DecodeArgs(std::string_view raw, std::initializer_list<Bind> binds);

// RequireID answers the "id" argument, or "id required" when it is missing
// or empty.
Result<std::string> RequireID(std::string_view raw);

// AcceptedTask is the receipt of a request that was taken: a fresh id, the
// action, status "accepted", the current time and the note. Nothing tracks it.
domain::Task AcceptedTask(std::string_view action, std::string_view note);

}  // namespace quillfen::agentsvc

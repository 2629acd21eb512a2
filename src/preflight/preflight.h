// The go/no-go answer of a pre-flight question, with the checks that were
// run and what warns or blocks. Pure values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "i18n/i18n.h"
#include "types/types.h"

namespace quillfen::preflight {

// One check that was run.
struct Check {
  std::string ID;
  std::string Status;  // "PASS", ...
  i18n::Message Message;
};

// A condition that does not stop the action.
struct Warning {
  std::string ID;
  i18n::Message Message;
  std::string Impact;
};

// A condition that stops the action.
struct Blocker {
  std::string ID;
  i18n::Message Message;
  std::optional<i18n::Message> Detail;
  std::optional<i18n::Message> Remediation;
};

struct Result {
  bool Viable = false;
  std::vector<Blocker> Blockers;  // lists are always written, [] when empty
  std::vector<Warning> Warnings;
  std::vector<Check> Checks;
  int64_t TTLMs = 0;  // how long the answer may be reused
  types::EpochMs FetchedAt = 0;
};

// OK is a viable answer with nothing to report: one passing "default" check,
// reusable for 30 seconds, fetched now.
Result OK();

void tag_invoke(json::value_from_tag, json::value& v, const Check& c);
void tag_invoke(json::value_from_tag, json::value& v, const Warning& w);
void tag_invoke(json::value_from_tag, json::value& v, const Blocker& b);
void tag_invoke(json::value_from_tag, json::value& v, const Result& r);

}  // namespace quillfen::preflight

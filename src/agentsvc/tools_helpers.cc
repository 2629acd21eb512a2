/*
 * Reads raw tool arguments into bound fields or a single required id, and fills in the receipt for
 * an accepted task.
 */
#include "agentsvc/tools_helpers.h"

#include "agentsvc/tooldoc.h"
#include "types/types.h"

namespace quillfen::agentsvc {

Result<void> DecodeArgs(std::string_view raw, std::initializer_list<Bind> binds) {
  if (raw.empty() || raw == "null") raw = "{}";
  std::vector<std::string> names;
  for (const Bind& b : binds) names.emplace_back(b.name);
  return DecodeObject(CanonicalMembers(raw, names), binds);
}

Result<std::string> RequireID(std::string_view raw) {
  // Type is left empty, which makes `id` a string param, so Text finds it below; by then
  // DecodeParams has refused an empty one.
  auto args = DecodeParams({Param{.Name = "id", .Required = true}}, raw);
  if (!args) return Fail(args.error());
  return args->Text("id");
}

domain::Task AcceptedTask(std::string_view action, std::string_view note) {
  domain::Task t;
  t.ID = types::NewULIDLike();
  t.Action = std::string(action);
  t.Status = std::string(domain::TaskAccepted);
  t.StartedAt = types::NowEpochMs();
  t.Note = std::string(note);
  return t;
}

}  // namespace quillfen::agentsvc

/*
 * Forwards the Layer interface to the free jail functions, whichever backend the build links.
 */
#include "hostsys/jail/jail.h"

namespace quillfen::hostsys::jail {
namespace {

class systemLayer final : public Layer {
 public:
  // The jail:: qualifier matters: a bare List() would find this member and recurse forever.
  Result<std::vector<Jail>> List() override { return jail::List(); }
  Result<Jail> Create(const CreateSpec& spec) override { return jail::Create(spec); }
  Result<void> Stop(std::string_view name) override { return jail::Stop(name); }
  Result<Family> FamilyOf(std::string_view name) override { return jail::FamilyOf(name); }
};

}  // namespace

LayerPtr System() { return std::make_shared<systemLayer>(); }

}  // namespace quillfen::hostsys::jail

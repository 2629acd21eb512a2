// ScriptedJails is a jail layer of a test's own, for seeing exactly what
// reaches the layer: List answers Jails as they stand, FamilyOf answers
// Family, Create answers a jail of jid 7 named as asked (or ReportedName),
// and every call is recorded and then fails with Failure when it is set.
//
// Threads: one test thread at a time; the fields are read at each call, so a
// test changes them between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hostsys/jail/jail.h"

namespace quillfen::testenv {

class ScriptedJails final : public hostsys::jail::Layer {
 public:
  std::vector<hostsys::jail::Jail> Jails;
  hostsys::jail::Family Family;
  std::optional<Error> Failure;
  std::string ReportedName;  // empty: Create reports the name asked for

  std::vector<hostsys::jail::CreateSpec> Created;
  std::vector<std::string> Stopped;
  std::vector<std::string> LookedUp;  // by FamilyOf

  Result<std::vector<hostsys::jail::Jail>> List() override {
    if (Failure) return Fail(*Failure);
    return Jails;
  }
  Result<hostsys::jail::Jail> Create(const hostsys::jail::CreateSpec& spec) override {
    Created.push_back(spec);
    if (Failure) return Fail(*Failure);
    hostsys::jail::Jail j;
    j.JID = 7;
    j.Meta.ID = "7";
    j.Meta.Name = ReportedName.empty() ? spec.Name : ReportedName;
    j.Status = "active";
    j.Path = spec.Path;
    j.Hostname = spec.Hostname;
    return j;
  }
  Result<void> Stop(std::string_view name) override {
    Stopped.emplace_back(name);
    if (Failure) return Fail(*Failure);
    return {};
  }
  Result<hostsys::jail::Family> FamilyOf(std::string_view name) override {
    LookedUp.emplace_back(name);
    if (Failure) return Fail(*Failure);
    return Family;
  }
};

}  // namespace quillfen::testenv

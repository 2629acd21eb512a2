/*
 * Pins the exact JSON text of preflight results, blockers and warnings, member order included. The
 * fetch time, which changes between runs, is checked against two clock readings and then spliced
 * into the expected text or removed before comparing.
 */
#include "preflight/preflight.h"

#include <gtest/gtest.h>

namespace quillfen::preflight {
namespace {

std::string withoutFetchedAt(const Result& r) {
  json::value v = json::value_from(r);
  v.as_object().erase("fetchedAt");
  return *EncodeJSON(v);
}

TEST(OK, ViableWithOneDefaultCheck) {
  // r.FetchedAt must fall between these readings; the bounds are inclusive because the whole call
  // can finish within one millisecond.
  const types::EpochMs before = types::NowEpochMs();
  const Result r = OK();
  const types::EpochMs after = types::NowEpochMs();
  EXPECT_GE(r.FetchedAt, before);
  EXPECT_LE(r.FetchedAt, after);
  EXPECT_EQ(*EncodeJSON(json::value_from(r)),
            R"({"viable":true,"blockers":[],"warnings":[],)"
            R"("checks":[{"id":"default","status":"PASS","message":{"key":"common.success"}}],)"
            R"("ttlMs":30000,"fetchedAt":)" +
                std::to_string(r.FetchedAt) + "}");
  EXPECT_EQ(withoutFetchedAt(OK()), withoutFetchedAt(r));
}

TEST(Blocker, NullMessagesAreOmitted) {
  // A field left unset, such as Remediation, must leave no member behind, not a null one.
  Blocker b{.ID = "jail", .Message = {.Key = "jail.missing"}};
  EXPECT_EQ(*EncodeJSON(json::value_from(b)), R"({"id":"jail","message":{"key":"jail.missing"}})");
  b.Remediation = i18n::Message{.Key = "jail.create"};
  EXPECT_EQ(*EncodeJSON(json::value_from(b)),
            R"({"id":"jail","message":{"key":"jail.missing"},"remediation":{"key":"jail.create"}})");
  Warning w{.ID = "disk", .Message = {.Key = "disk.low"}, .Impact = "slow"};
  EXPECT_EQ(*EncodeJSON(json::value_from(w)),
            R"({"id":"disk","message":{"key":"disk.low"},"impact":"slow"})");
}

}  // namespace
}  // namespace quillfen::preflight

/*
 * Checks that, when the backend is "none", listing, creating and stopping jails each fail with
 * ErrNoNativeJail.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "hostsys/jail/jail.h"

namespace quillfen::hostsys::jail {
namespace {

TEST(NoNativeJail, EveryCallFailsWithTheSentinel) {
  EXPECT_EQ(Backend(), "none");
  const Error errs[] = {
      List().error(),
      Create({.Name = "oci.web", .Path = "/", .Persist = true}).error(),
      Stop("oci.web").error(),
  };
  for (const Error& e : errs) {
    // Callers can test for the sentinel; the message checks below keep the text telling a person
    // what the build needs.
    EXPECT_TRUE(e.Is(ErrNoNativeJail));
    EXPECT_TRUE(e.Message().starts_with("hostsys/jail: ")) << e.Message();
    EXPECT_NE(e.Message().find("native linking enabled"), std::string::npos) << e.Message();
    EXPECT_NE(e.Message().find("libjail linked"), std::string::npos) << e.Message();
  }
}

}  // namespace
}  // namespace quillfen::hostsys::jail

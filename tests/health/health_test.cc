/*
 * Pins the report that OK builds and the exact JSON it encodes to: the key order, and that an
 * unset host id and empty details leave no key behind.
 */
#include "health/health.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillfen::health {
namespace {

TEST(Report, OKAndItsJSON) {
  Report r = OK("oci", "0.2.20261001.1");
  EXPECT_EQ(r.Status, "ok");
  // The fraction is optional and may not end in zero: ".5Z" matches, ".50Z" does not.
  EXPECT_TRUE(std::regex_match(r.CheckedAt,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
      << r.CheckedAt;
  // A fixed time makes the whole text comparable.
  r.CheckedAt = "2026-01-31T09:05:07.5Z";
  EXPECT_EQ(*EncodeJSON(json::value_from(r)),
            R"({"status":"ok","service":"oci","version":"0.2.20261001.1",)"
            R"("checkedAt":"2026-01-31T09:05:07.5Z"})");
  r.HostID = "sys";
  r.Details = {{"systemId", "sys"}, {"agentId", "sys/oci/1"}};
  EXPECT_EQ(*EncodeJSON(json::value_from(r)),
            R"({"status":"ok","service":"oci","hostId":"sys","version":"0.2.20261001.1",)"
            R"("checkedAt":"2026-01-31T09:05:07.5Z",)"
            R"("details":{"agentId":"sys/oci/1","systemId":"sys"}})");
}

}  // namespace
}  // namespace quillfen::health

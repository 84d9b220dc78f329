/*
 * Checks that untouched statistics serialize to 13 entries, with recent_errors null rather than an
 * empty list.
 */
#include "app/stats.h"

#include <gtest/gtest.h>

namespace companion {
namespace {

TEST(Stats, EmptySnapshotJson) {
  Stats st;
  auto j = toJson(st.Snapshot());
  EXPECT_EQ(j.size(), 13u);
  EXPECT_TRUE(j["packets"].is_object());
  EXPECT_TRUE(j["recent_errors"].is_null());
}

}  // namespace
}  // namespace companion

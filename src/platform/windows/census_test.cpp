// Under Wine the TCP table names no owning process (every id reads 0), so
// only the process walk is tested against the system here; the row walk
// is tested on built tables (capture/census_test.cpp).
#include "platform/census.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace companion {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

TEST(CensusWindows, ProcessWalkFindsThisProcess) {
  const auto names = platform::processNames();
  ASSERT_TRUE(names.contains(GetCurrentProcessId()));
  EXPECT_EQ(lower(names.at(GetCurrentProcessId())), "companion_tests.exe");
  EXPECT_GT(names.size(), 1u);
}

}  // namespace
}  // namespace companion

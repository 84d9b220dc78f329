#include "platform/cpus.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <bit>

namespace companion::platform {
namespace {

// A narrowed affinity mask (start /affinity, a job object) is what the
// count follows, not the machine's processors.
TEST(UsableCpus, FollowsTheAffinityMask) {
  DWORD_PTR saved = 0, system = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &saved, &system));
  const DWORD_PTR lowest = saved & (~saved + 1);
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), lowest));
  const unsigned narrowed = usableCpus();
  ASSERT_TRUE(SetProcessAffinityMask(GetCurrentProcess(), saved));
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(usableCpus(), unsigned(std::popcount(uint64_t(saved))));
}

}  // namespace
}  // namespace companion::platform

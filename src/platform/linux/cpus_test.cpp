#include "platform/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace companion::platform {
namespace {

// taskset narrows the mask that the process's threads inherit; the count
// follows it rather than the machine's processors.
TEST(UsableCpus, FollowsTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  int first = 0;
  while (!CPU_ISSET(first, &saved)) first++;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const unsigned narrowed = usableCpus();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  EXPECT_EQ(narrowed, 1u);
  EXPECT_EQ(usableCpus(), unsigned(CPU_COUNT(&saved)));
}

}  // namespace
}  // namespace companion::platform

#include "util/quit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace companion {
namespace {

using namespace std::chrono_literals;

TEST(Quit, TimedWaitEndsWhenClosed) {
  Quit q;
  EXPECT_FALSE(q.waitFor(1ms));  // open: the time passes
  // Far longer than the test may take: only the close ends it.
  std::thread closer([&] { EXPECT_TRUE(q.close()); });
  EXPECT_TRUE(q.waitFor(24h));
  closer.join();
  EXPECT_FALSE(q.close());
  EXPECT_TRUE(q.waitFor(0ms));  // closed before the wait: at once
}

}  // namespace
}  // namespace companion

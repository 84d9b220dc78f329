#include "util/signal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace companion {
namespace {

using std::chrono::steady_clock;

const auto kPast = steady_clock::time_point{};
// Far enough that only a missed wake-up could reach it.
auto farAway() { return steady_clock::now() + std::chrono::minutes(5); }

TEST(Signal, PostsCoalesceIntoOne) {
  Signal s;
  EXPECT_FALSE(s.take());
  for (int i = 0; i < 3; ++i) s.post();
  EXPECT_TRUE(s.take());
  EXPECT_FALSE(s.take());
  EXPECT_FALSE(s.waitUntil(kPast));
  s.post();
  EXPECT_TRUE(s.waitUntil(kPast));  // pending before the wait: taken at once
  EXPECT_FALSE(s.take());
}

TEST(Signal, WaitEndsOnPostFromAnotherThread) {
  Signal s;
  std::thread poster([&] { s.post(); });
  EXPECT_TRUE(s.waitUntil(farAway()));
  poster.join();
}

TEST(Signal, WaiterWatchesSeveralSources) {
  Signal a, b;
  Waiter w;
  a.attach(w);
  b.attach(w);
  std::thread poster([&] { b.post(); });
  bool gotA = false, gotB = false;
  while (!gotB) {
    const uint64_t seen = w.count();
    gotA = gotA || a.take();
    gotB = b.take();
    if (!gotB) {
      ASSERT_TRUE(w.waitUntil(seen, farAway()));
    }
  }
  poster.join();
  EXPECT_FALSE(gotA);

  // Any source may wake it directly, and a detached signal no longer does.
  uint64_t seen = w.count();
  w.wake();
  EXPECT_TRUE(w.waitUntil(seen, kPast));
  a.detach(w);
  seen = w.count();
  a.post();
  EXPECT_FALSE(w.waitUntil(seen, kPast));
  EXPECT_TRUE(a.take());
  b.detach(w);
}

}  // namespace
}  // namespace companion

#include "util/timeutil.h"

#include <gtest/gtest.h>

namespace companion {
namespace {

TEST(Time, Rfc3339Forms) {
  using namespace std::chrono;
  const Timestamp base{seconds(1740848645)};
  struct Case {
    Timestamp t;
    const char* nano;
  };
  for (auto c : {Case{base, "2025-03-01T17:04:05Z"},
                 Case{base + milliseconds(500), "2025-03-01T17:04:05.5Z"},
                 Case{base + nanoseconds(123456789), "2025-03-01T17:04:05.123456789Z"},
                 Case{base + nanoseconds(1000), "2025-03-01T17:04:05.000001Z"},
                 Case{Timestamp{}, "1970-01-01T00:00:00Z"}}) {
    EXPECT_EQ(rfc3339Nano(c.t), c.nano);
  }
  EXPECT_EQ(rfc3339Seconds(base + milliseconds(999)), "2025-03-01T17:04:05Z");
}

}  // namespace
}  // namespace companion

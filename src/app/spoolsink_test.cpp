/*
 * Drives the sink with a hand-set clock while its spool file is blocked, then unblocks it and
 * checks the log lines and recorded errors.
 */
#include "app/spoolsink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capturelog.h"
#include "testutil.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A directory where the next spool file should be: every append fails
// until it is gone.
TEST(SpoolSink, FailuresAreLoggedAtOnceThenOnceAMinute) {
  test::CaptureLog log;
  test::TempDir tmp;
  auto spool = std::move(openSpool(tmp.path(), 1).value());
  Stats stats;
  SpoolSink::Clock::time_point now{};
  SpoolSink sink(*spool, stats, [&now] { return now; });
  const Bytes block{0x78, 0x01, 3, 0, 0};
  fs::create_directory(tmp / "00000000000000000001.spl");

  // 0 s logs at once, 10 s and 59 s stay silent, 61 s reports three blocks including its own, and
  // 62 s is silent again.
  for (auto at : {0s, 10s, 59s, 61s, 62s}) {
    now = SpoolSink::Clock::time_point(at);
    sink.put(block);
  }
  fs::remove(tmp / "00000000000000000001.spl");
  sink.put(block);
  // Failed appends use up no number: the block stored after five failures took 1.
  EXPECT_EQ(spool->next(), 2u);

  const auto lines = log.messages();
  ASSERT_EQ(lines.size(), 3u) << log.text();
  EXPECT_THAT(lines[0], testing::StartsWith("spool: block dropped: open "));
  EXPECT_THAT(lines[0], testing::HasSubstr("00000000000000000001.spl"));
  EXPECT_THAT(lines[1], testing::StartsWith("spool: 3 more blocks dropped: open "));
  EXPECT_EQ(lines[2], "spool: appending again after 5 blocks dropped");
  const auto errors = stats.snapshot().recentErrors;
  // The three failures that logged nothing are recorded here too.
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_THAT(errors[0], testing::HasSubstr("spool: open "));
}

}  // namespace
}  // namespace companion

#include "app/logfile.h"

#include <gtest/gtest.h>

#include "capturelog.h"
#include "testutil.h"
#include "util/log.h"

namespace companion {
namespace {

TEST(Log, RotatesOnlyAboveFiveMiB) {
  struct Case {
    size_t size;
    bool rotated;
  };
  for (auto c : {Case{5242880, false}, Case{5242881, true}}) {
    test::CaptureLog restore;  // setupLog replaces the output
    test::TempDir dir;
    test::writeFile(dir / "companion.log", Bytes(c.size, 'x'));
    test::writeFile(dir / "companion.log.1", Bytes{'o', 'l', 'd'});
    setupLog(dir.path(), false);
    logf("hello");
    const auto log = test::readFile(dir / "companion.log");
    const auto old = test::readFile(dir / "companion.log.1");
    SCOPED_TRACE(c.size);
    if (c.rotated) {
      EXPECT_EQ(old.size(), c.size);
      EXPECT_EQ(log.size(), 26u);  // just the new entry
    } else {
      EXPECT_EQ(old, (Bytes{'o', 'l', 'd'}));
      EXPECT_EQ(log.size(), c.size + 26);
    }
  }
}

TEST(Log, HeadlessWritesTheFileToo) {
  test::CaptureLog restore;  // setupLog replaces the output
  test::TempDir dir;
  setupLog(dir.path(), true);
  logf("upload: {}", "offline");
  const auto log = test::readFile(dir / "companion.log");
  const std::string text(log.begin(), log.end());
  EXPECT_NE(text.find(" upload: offline\n"), std::string::npos);
}

TEST(Log, UnopenableFileKeepsTheOldOutput) {
  test::CaptureLog log;
  test::TempDir dir;
  setupLog(dir / "missing" / "deeper", false);
  logf("still here");
  EXPECT_TRUE(log.has("still here"));
}

TEST(Log, TailCutsAtByteBoundary) {
  test::TempDir dir;
  EXPECT_EQ(logTail(dir.path(), 65536), "");
  Bytes big(70000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t('a' + i % 26);
  test::writeFile(dir / "companion.log", big);
  const std::string tail = logTail(dir.path(), 65536);
  ASSERT_EQ(tail.size(), 65536u);
  EXPECT_EQ(tail, std::string(big.begin() + 4464, big.end()));
  test::writeFile(dir / "companion.log", Bytes(100, 'z'));
  EXPECT_EQ(logTail(dir.path(), 65536), std::string(100, 'z'));
}

}  // namespace
}  // namespace companion

#include "app/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "testutil.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace companion {
namespace {

struct CapturedLog : LogSink {
  std::string text;
  void write(std::string_view b) override { text += b; }
};

// Restores the process's logger after a test has pointed it elsewhere.
struct LogRestore {
  std::shared_ptr<LogSink> old = swapLogSink(std::make_shared<CapturedLog>());
  ~LogRestore() { swapLogSink(old); }
};

TEST(Log, EntryFormat) {
  LogRestore restore;
  auto cap = std::make_shared<CapturedLog>();
  swapLogSink(cap);
  logf("pcap input: {}", Error{"unexpected end of file"});
  logf("already ends\n");
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} pcap input: unexpected end of file\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} already ends\n)");
  EXPECT_TRUE(std::regex_match(cap->text, line)) << cap->text;
}

TEST(Log, StampIsUtc) {
  // 2025-03-01T17:04:05Z, whatever the machine's zone.
  EXPECT_EQ(logStamp(Timestamp(std::chrono::seconds(1740848645))), "2025/03/01 17:04:05");
}

TEST(Log, MultiWriterWritesEachSinkInOrder) {
  auto a = std::make_shared<CapturedLog>(), b = std::make_shared<CapturedLog>();
  multiWriter w({a, b});
  w.write("one\n");
  w.write("two\n");
  EXPECT_EQ(a->text, "one\ntwo\n");
  EXPECT_EQ(b->text, a->text);
}

TEST(Log, RotatesOnlyAboveFiveMiB) {
  struct Case {
    size_t size;
    bool rotated;
  };
  for (auto c : {Case{5242880, false}, Case{5242881, true}}) {
    LogRestore restore;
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
  LogRestore restore;
  test::TempDir dir;
  setupLog(dir.path(), true);
  logf("upload: {}", "offline");
  const auto log = test::readFile(dir / "companion.log");
  const std::string text(log.begin(), log.end());
  EXPECT_NE(text.find(" upload: offline\n"), std::string::npos);
}

TEST(Log, UnopenableFileKeepsTheOldOutput) {
  LogRestore restore;
  auto cap = std::make_shared<CapturedLog>();
  swapLogSink(cap);
  test::TempDir dir;
  setupLog(dir / "missing" / "deeper", false);
  logf("still here");
  EXPECT_NE(cap->text.find("still here"), std::string::npos);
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

#include "util/log.h"

#include <gtest/gtest.h>

#include <regex>

#include "capturelog.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace companion {
namespace {

struct CapturedLog : LogSink {
  std::string text;
  void write(std::string_view b) override { text += b; }
};

TEST(Log, EntryFormat) {
  test::CaptureLog log;
  logf("pcap input: {}", Error{"unexpected end of file"});
  logf("already ends\n");
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} pcap input: unexpected end of file\n)"
                        R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} already ends\n)");
  EXPECT_TRUE(std::regex_match(log.text(), line)) << log.text();
}

TEST(Log, StampIsUtc) {
  // 2025-03-01T17:04:05Z, whatever the machine's zone.
  EXPECT_EQ(logStamp(Timestamp(std::chrono::seconds(1740848645))), "2025/03/01 17:04:05");
}

TEST(Log, MultiWriterWritesEachSinkInOrder) {
  auto a = std::make_shared<CapturedLog>(), b = std::make_shared<CapturedLog>();
  MultiWriter w({a, b});
  w.write("one\n");
  w.write("two\n");
  EXPECT_EQ(a->text, "one\ntwo\n");
  EXPECT_EQ(b->text, a->text);
}

}  // namespace
}  // namespace companion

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

TEST(Log, ControlCharactersInQuotedTextsCannotForgeEntries) {
  struct Case {
    std::string value, logged;
  };
  for (const Case& c : {
           Case{"ABCD-1234\n2025/03/01 17:04:05 paired as device 7",
                "ABCD-1234\\n2025/03/01 17:04:05 paired as device 7"},
           Case{"x\r\t\x1b[31mred\x7f\x01", "x\\r\\t\\x1b[31mred\\x7f\\x01"},
           Case{"csi \xc2\x9b" "2J", "csi \\u009b2J"},  // a C1 control in UTF-8
           Case{"J\xc3\xbcrgen \xe2\x86\x92 C:\\Daten", "J\xc3\xbcrgen \xe2\x86\x92 C:\\Daten"},  // text stays
       }) {
    test::CaptureLog log;
    logf("pairing: confirm code {} at x", c.value);
    const std::string text = log.text();
    ASSERT_GE(text.size(), 20u);
    EXPECT_EQ(text.substr(20), "pairing: confirm code " + c.logged + " at x\n");
  }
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

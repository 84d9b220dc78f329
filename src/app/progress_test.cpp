#include "app/progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testutil.h"

namespace companion {
namespace {

using namespace std::chrono_literals;

TEST(ProgressText, ShowsTheShareOfAKnownSizeTheRateAndTheTime) {
  struct Case {
    uint64_t done, total;
    std::chrono::nanoseconds elapsed;
    std::string text;
  };
  for (const Case& c : {
           Case{12'345'678, 300'000'000, 2500ms, "read 12.3 of 300.0 MB (4%), 4.9 MB/s, 0:02"},
           Case{300'000'000, 300'000'000, 125s, "read 300.0 of 300.0 MB (100%), 2.4 MB/s, 2:05"},
           Case{5'000'000, 0, 1s, "read 5.0 MB, 5.0 MB/s, 0:01"},  // standard input: no size
           Case{0, 1000, 0s, "read 0.0 of 0.0 MB (0%), 0:00"},
           Case{2000, 1000, 1s, "read 0.0 of 0.0 MB (100%), 0.0 MB/s, 0:01"},  // a file that grew
       }) {
    EXPECT_EQ(progressText(c.done, c.total, c.elapsed), c.text);
  }
}

std::string contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += char(c);
  return s;
}

TEST(ProgressLine, RedrawsAFewTimesASecondAndAtTheEndKeepsLogEntriesWholeAndClears) {
  test::TempDir dir;
  std::FILE* f = std::fopen((dir / "progress").string().c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  const auto t0 = ProgressLine::Clock::now();
  ProgressLine line(f, 10'000'000, t0);
  line.add(1'000'000, t0 + 10ms);   // the first read draws at once
  line.add(1'000'000, t0 + 100ms);  // too soon for a redraw
  line.write("2025/03/01 17:04:05 login connection: recognized\n");
  line.add(8'000'000, t0 + 300ms);  // too soon as well, but the last of the input
  line.finish();
  line.add(1, t0 + 5s);  // nothing after the end
  const std::string first = "read 1.0 of 10.0 MB (10%), 100.0 MB/s, 0:00";
  const std::string again = "read 2.0 of 10.0 MB (20%), 20.0 MB/s, 0:00";  // what was read so far
  const std::string last = "read 10.0 of 10.0 MB (100%), 33.3 MB/s, 0:00";
  const std::string blank(first.size(), ' ');
  EXPECT_EQ(contents(f), "\r" + first +
                             // the entry on a line of its own, then the line again
                             "\r" + blank + "\r" + "2025/03/01 17:04:05 login connection: recognized\n" +
                             "\r" + again + "\r" + last + "\r" + std::string(last.size(), ' ') + "\r");
  std::fclose(f);
}

}  // namespace
}  // namespace companion

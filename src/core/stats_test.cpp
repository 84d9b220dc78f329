/*
 * Checks the status board through its public calls and its JSON form. Tests whose result depends
 * on time give the board a clock they move by hand, so stamps and the activity window come out
 * exact; the others run on the default clock and compare no times. Each test drives a board of its
 * own and judges it by a snapshot, by gameActive or by the captured log.
 */
#include "core/stats.h"

#include <gtest/gtest.h>

#include "capturelog.h"
#include "util/log.h"

namespace companion {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  Timestamp now = Timestamp(std::chrono::seconds(1740848645));  // 2025-03-01T17:04:05Z
  // The returned function keeps a pointer to this object, so the FakeClock must outlive the Stats
  // that calls it. Declaring the clock before the board gives that order.
  WallClock fn() {
    return [this] { return now; };
  }
};

TEST(Stats, PacketCountsPerPortAndDirection) {
  FakeClock clock;
  Stats st(clock.fn());
  // An empty payload still counts as a packet and creates a bytes entry of 0.
  st.packet(48001, false, 0);
  st.packet(47300, true, 100);
  auto s = st.snapshot();
  // Counting goes on after a snapshot, in the same entries.
  st.packet(47300, true, 20);
  st.packet(47300, false, 7);
  s = st.snapshot();
  EXPECT_EQ(s.packets, (std::map<std::string, int64_t>{
                           {"48001 C\u2192S", 1}, {"47300 S\u2192C", 2}, {"47300 C\u2192S", 1}}));
  EXPECT_EQ(s.bytes, (std::map<std::string, int64_t>{
                         {"48001 C\u2192S", 0}, {"47300 S\u2192C", 120}, {"47300 C\u2192S", 7}}));
  ASSERT_TRUE(s.lastGameTraffic);
  EXPECT_EQ(*s.lastGameTraffic, clock.now);
}

TEST(Stats, GameActiveIsStrictlyInsideTheWindow) {
  FakeClock clock;
  Stats st(clock.fn());
  EXPECT_FALSE(st.gameActive(60s));
  st.packet(47300, false, 5);  // login traffic does not count as playing
  EXPECT_FALSE(st.gameActive(60s));
  st.packet(48001, true, 5);
  EXPECT_TRUE(st.gameActive(60s));
  clock.now += 59s;
  EXPECT_TRUE(st.gameActive(60s));
  // At 59 s the packet is still inside the window; at exactly 60 s its age equals the window and
  // no longer counts.
  clock.now += 1s;
  EXPECT_FALSE(st.gameActive(60s));
}

TEST(Stats, KeepsTheLastFiftyErrorsWithUtcStamps) {
  FakeClock clock;
  Stats st(clock.fn());
  // With 51 messages against a limit of 50, e1 is dropped and e2 becomes the oldest.
  for (int i = 1; i <= 51; i++) st.error("spool: e" + std::to_string(i));
  auto errs = st.snapshot().recentErrors;
  ASSERT_EQ(errs.size(), 50u);
  EXPECT_EQ(errs.front(), "2025-03-01T17:04:05Z spool: e2");
  EXPECT_EQ(errs.back(), "2025-03-01T17:04:05Z spool: e51");
}

TEST(Stats, SnapshotIsACopy) {
  Stats st;
  st.gap();
  auto s = st.snapshot();
  st.gap();
  st.emitted(7);
  st.adapter("eth0", "aktiv");
  st.setUpload([](UploadStatus& u) { u.state = "connected"; });
  EXPECT_EQ(s.gaps, 1);
  EXPECT_EQ(s.emittedBytes, 0);
  EXPECT_TRUE(s.adapters.empty());
  EXPECT_EQ(s.upload.state, "");
}

TEST(Stats, JsonOfAFreshBoard) {
  FakeClock clock;
  // The half second shows that a fraction is printed without trailing zeros, as 05.5Z.
  clock.now += 500ms;
  Stats st(clock.fn());
  const std::string text = toJson(st.snapshot()).dump();
  // Without errors recent_errors is null, not an empty list, and upload has no device or error
  // key.
  EXPECT_EQ(text,
            R"({"adapters":{},"bytes":{},"capture_error":"","emitted_bytes":0,"gaps":0,)"
            R"("last_game_traffic":"0001-01-01T00:00:00Z","logins":{},"npcap_loaded":false,)"
            R"("npcap_version":"","packets":{},"recent_errors":null,"started":"2025-03-01T17:04:05.5Z",)"
            R"("upload":{"backlog_bytes":0,"last_ack":0,"last_ack_at":"0001-01-01T00:00:00Z",)"
            R"("sent_bytes":0,"state":""}})");
}

TEST(Stats, JsonKeepsTheArrowAndOptionalUploadKeys) {
  Stats st;
  st.packet(48001, true, 3);
  st.setUpload([](UploadStatus& u) {
    u.device = 7;
    u.error = "offline";
  });
  const auto j = toJson(st.snapshot());
  EXPECT_NE(j.dump().find("\"48001 S\u2192C\":1"), std::string::npos);
  EXPECT_EQ(j["upload"]["device"], 7);
  EXPECT_EQ(j["upload"]["error"], "offline");
}

TEST(Stats, LoginCountsAndLogs) {
  test::CaptureLog log;
  Stats st;
  st.login("recognized");
  st.login("recognized");
  st.login("unknown, zeroed");
  EXPECT_EQ(st.snapshot().logins,
            (std::map<std::string, int64_t>{{"recognized", 2}, {"unknown, zeroed", 1}}));
  EXPECT_TRUE(log.has(" login connection: unknown, zeroed\n"));
}

}  // namespace
}  // namespace companion

#include "service/pairing.h"

#include <future>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capturelog.h"
#include "platform/desktop.h"
#include "refservice.h"
#include "testutil.h"

namespace companion {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;

using test::matches;
constexpr const char* kCode = "[0-9A-F]{4}-[0-9A-F]{4}";

TEST(PollPlan, PeriodAndWindowHaveTheirFloors) {
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  struct Case {
    int64_t interval, expiresIn;
    seconds period, window;
  };
  const SteadyTime now = SteadyTime() + 1000h;
  for (const Case& c : {
           Case{0, 0, 2s, 60s},  // both missing from the answer
           Case{1, 59, 2s, 60s},
           Case{2, 60, 2s, 60s},
           Case{5, 600, 5s, 600s},
           Case{-7, -1, 2s, 60s},
           Case{kHuge, kHuge, 24h, 24h},  // no overflow of the clock
           Case{-kHuge - 1, -kHuge - 1, 2s, 60s},
       }) {
    const PollPlan p = pollPlan(PairStart{"", "", "", c.interval, c.expiresIn}, now);
    EXPECT_EQ(p.period, c.period) << c.interval;
    EXPECT_EQ(p.deadline, now + c.window) << c.expiresIn;
  }
}

// A clock that only the pairing's sleeps move.
struct FakeTime {
  SteadyTime t = SteadyTime() + 1000h;
  std::vector<milliseconds> sleeps;
  // Added to the first sleep beyond its period: a machine that hung.
  milliseconds stall{0};

  PairOptions options() {
    PairOptions o;
    o.now = [this] { return t; };
    o.sleep = [this](milliseconds d) {
      sleeps.push_back(d);
      t += d + std::exchange(stall, 0ms);
    };
    return o;
  }
};

class PairService : public test::ServiceTest {
 protected:
  Result<Paired> pair() {
    shown_.clear();
    return companion::pair(svc().url, [this](const std::string& code, const std::string& url) {
      shown_.push_back({code, url, time_.sleeps.size()});
    }, time_.options());
  }
  std::vector<json> requests(const std::string& path) const {
    std::vector<json> out;
    for (const json& r : svc().control("requests"))
      if (r["path"] == path) out.push_back(r);
    return out;
  }
  static constexpr const char* kStart = "/api/companion/pair/start";
  static constexpr const char* kPoll = "/api/companion/pair/poll";

  struct shown {
    std::string code, url;
    size_t sleepsBefore;
  };
  std::vector<shown> shown_;
  FakeTime time_;
  test::CaptureLog log_;
};

TEST_F(PairService, ApprovedAfterSomePolls) {
  svc().control("config", {{"approve_after", 3}, {"interval", 5}, {"token", "paired-token-91b2"}});
  auto r = pair();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->token, "paired-token-91b2");
  EXPECT_GT(r->deviceId, 0);

  // The code was shown once, before the first poll.
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_TRUE(matches(shown_[0].code, std::string("^") + kCode + "$"));
  EXPECT_EQ(shown_[0].url, svc().url + "/companion/verify?code=" + shown_[0].code);
  EXPECT_EQ(shown_[0].sleepsBefore, 0u);
  EXPECT_EQ(time_.sleeps, std::vector<milliseconds>(3, 5s));

  auto start = requests(kStart);
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["body"], json({{"name", platform::hostName()}, {"os", platform::osVersion()}, {"version", "0.1.0"}})
                                  .dump());
  auto polls = requests(kPoll);
  ASSERT_EQ(polls.size(), 3u);
  const std::string code = json::parse(polls[0]["body"].get<std::string>())["device_code"];
  EXPECT_EQ(code.size(), 32u);
  for (const json& q : {start[0], polls[0], polls[2]}) {
    EXPECT_FALSE(q["headers"].contains("Authorization"));
    EXPECT_EQ(q["headers"]["User-Agent"], userAgent());
    EXPECT_EQ(q["headers"]["Content-Type"], "application/json");
  }
  EXPECT_EQ(polls[2]["body"], json({{"device_code", code}}).dump());
}

TEST_F(PairService, OutcomesOtherThanApproval) {
  struct Case {
    json config;
    std::string error;
    size_t polls;
  };
  for (const Case& c : {
           Case{{{"pair_result", "denied"}}, "Kopplung im Browser abgelehnt", 2},
           Case{{{"pair_result", "expired"}}, "Code abgelaufen", 2},
           Case{{{"pair_result", "no_token"}}, "Server lieferte kein Token", 2},
           Case{{{"token", std::string(64 << 10, 't')}}, "Server lieferte ein unbrauchbares Token", 2},
           Case{{{"token", "tok\r\nX-Injected: 1"}}, "Server lieferte ein unbrauchbares Token", 2},
           // Deadline tested before each sleep: polls at 2, 4, ... 60 s.
           Case{{{"pair_result", "pending"}, {"expires_in", 30}}, "Code abgelaufen", 30},
           Case{{{"pair_result", "pending"}, {"expires_in", 61}, {"interval", 10}}, "Code abgelaufen", 7},
       }) {
    SCOPED_TRACE(c.config.dump());
    svc().control("reset");
    svc().control("config", c.config);
    time_ = FakeTime();
    auto r = pair();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(shown_.size(), 1u);
    EXPECT_EQ(requests(kPoll).size(), c.polls);
  }
}

TEST_F(PairService, UndecidedAndFailedPollsKeepPolling) {
  svc().control("config", {{"approve_after", 1}});
  const std::string poll = kPoll;
  svc().control("answers", json::array({
                               {{"path", poll}, {"body", R"({"status":"pending"})"}, {"times", 1}},
                               {{"path", poll}, {"body", R"({"status":""})"}, {"times", 1}},
                               {{"path", poll}, {"body", R"({})"}, {"times", 1}},
                               {{"path", poll}, {"body", R"({"status":"Approved","token":"t"})"}, {"times", 1}},
                               {{"path", poll}, {"status", 500}, {"body", "  busy \n"}, {"times", 1}},
                               {{"path", poll}, {"body", R"({"status":"approved","token":"secret-6d0e)"}, {"times", 1}},
                               {{"path", poll}, {"body", R"({"status":"approved","device_id":"7"})"}, {"times", 1}},
                           }));
  auto r = pair();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(requests(kPoll).size(), 8u);
  EXPECT_EQ(time_.sleeps, std::vector<milliseconds>(8, 2s));
  const std::string log = log_.text();
  EXPECT_THAT(log, HasSubstr("pairing poll: " + svc().url + kPoll + ": HTTP 500 busy\n"));
  EXPECT_THAT(log, HasSubstr("pairing poll: [json.exception.parse_error"));
  EXPECT_THAT(log, HasSubstr("pairing poll: \"device_id\": want a signed 64-bit integer, got string\n"));
  EXPECT_THAT(log, Not(HasSubstr("secret-6d0e")));  // a broken answer's token stays out of the log
}

TEST_F(PairService, WindowPassedDuringAPollEndsWithoutAnotherPoll) {
  svc().control("config", {{"pair_result", "pending"}, {"expires_in", 60}});
  time_.stall = 100s;
  auto r = pair();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Code abgelaufen");
  EXPECT_EQ(requests(kPoll).size(), 1u);
}

TEST_F(PairService, AnEndedPairingStoresNothing) {
  svc().control("config", {{"approve_after", 1}, {"token", "ended-token-5a7c"}});
  // Ended while it sleeps: no poll follows.
  Quit ended;
  PairOptions o = time_.options();
  o.sleep = [&](milliseconds) { ended.close(); };
  o.ended = &ended;
  auto r = companion::pair(svc().url, [](const std::string&, const std::string&) {}, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Kopplung beendet");
  EXPECT_TRUE(requests(kPoll).empty());

  // Ended while a poll that brings the approval is on its way.
  svc().control("answers", {{"path", kPoll},
                            {"body", R"({"status":"approved","token":"ended-token-5a7c","device_id":3})"},
                            {"delay", 2}});
  Quit endedLater;
  o = time_.options();
  o.ended = &endedLater;
  std::thread closer([&] {
    for (int i = 0; i < 1000 && requests(kPoll).empty(); ++i) std::this_thread::sleep_for(10ms);
    endedLater.close();
  });
  r = companion::pair(svc().url, [](const std::string&, const std::string&) {}, o);
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Kopplung beendet");
  EXPECT_EQ(requests(kPoll).size(), 1u);
}

TEST_F(PairService, FailedStartShowsNothing) {
  const std::string start = kStart;
  struct Case {
    json answer;
    std::string error;
  };
  for (const Case& c : {
           Case{{{"path", start}, {"status", 503}, {"body", "\n down for maintenance \n"}},
                svc().url + kStart + ": HTTP 503 down for maintenance"},
           Case{{{"path", start}, {"body", "<html>"}}, "[json.exception.parse_error"},
           Case{{{"path", start}, {"body", R"({"interval":"2"})"}}, "\"interval\": want a signed 64-bit integer"},
       }) {
    svc().control("reset");
    svc().control("answers", c.answer);
    auto r = pair();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text, StartsWith(c.error));
    EXPECT_TRUE(shown_.empty());
    EXPECT_TRUE(requests(kPoll).empty());
  }
  // Nothing listens on port 1.
  auto r = companion::pair("http://127.0.0.1:1", [](const std::string&, const std::string&) { FAIL(); }, time_.options());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("http://127.0.0.1:1/api/companion/pair/start: connect: "));
}

}  // namespace
}  // namespace companion

#include "service/pairing.h"

#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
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

// ECMAScript syntax on every platform (GoogleTest's own is poorer on Windows).
::testing::AssertionResult matches(const std::string& text, const std::string& pattern) {
  if (std::regex_search(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\"" << text << "\" does not match " << pattern;
}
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
       }) {
    const PollPlan p = pollPlan(pairStart{"", "", "", c.interval, c.expiresIn}, now);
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
    return Pair(svc().url, [this](const std::string& code, const std::string& url) {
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
  EXPECT_GT(r->deviceID, 0);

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
  auto r = Pair("http://127.0.0.1:1", [](const std::string&, const std::string&) { FAIL(); }, time_.options());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text, StartsWith("http://127.0.0.1:1/api/companion/pair/start: connect: "));
}

// startPairing of a headless App at the real poll period (one poll).
class StartPairingService : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc().control("config", {{"approve_after", 1}, {"token", token_}});
    app_ = std::make_unique<App>(svc().url, dir_.path(), true);
    app_->state = LoadState(dir_.path());
    app_->tokens = std::make_unique<TokenStore>(dir_ / "token.bin");
    app_->stats = std::make_unique<Stats>();
    app_->spool = std::move(OpenSpool(dir_ / "spool", 1).value());
    UploadOptions o;
    o.timing.noTokenWait = 1h;  // only the pairing's wake-up ends it
    app_->up = std::make_unique<Uploader>(svc().url, *app_->spool, *app_->state, *app_->tokens, *app_->stats,
                                          nullptr, o);
  }
  void TearDown() override {
    if (loop_.joinable()) {
      app_->up->Stop();
      loop_.join();
    }
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
  std::thread loop_;
  test::CaptureLog log_;
  const std::string token_ = "start-pairing-token-2e8c";
};

TEST_F(StartPairingService, StoresTheTokenAndWakesTheUploader) {
  loop_ = std::thread([this] { app_->up->Run(); });
  auto first = std::async(std::launch::async, [this] { app_->startPairing(); });
  for (int i = 0; i < 2000 && app_->getPairMsg().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(matches(app_->getPairMsg(), std::string("^Code ") + kCode + " im Browser bestätigen$"));
  // A second pairing while one runs returns at once and changes nothing.
  ASSERT_TRUE(app_->pairing.load());
  app_->startPairing();
  EXPECT_TRUE(app_->pairing.load());
  first.get();

  EXPECT_FALSE(app_->pairing.load());
  EXPECT_EQ(app_->getPairMsg(), "");
  EXPECT_EQ(app_->tokens->Load(), token_);
  const Bytes stored = test::readFile(dir_ / "token.bin");
  EXPECT_EQ(std::search(stored.begin(), stored.end(), token_.begin(), token_.end()), stored.end());
  const int64_t device = app_->state->Get().DeviceID;
  EXPECT_GT(device, 0);
  EXPECT_EQ(LoadState(dir_.path())->Get().DeviceID, device);

  const std::string log = log_.text();
  EXPECT_TRUE(matches(log, std::string("pairing: confirm code ") + kCode + " at " + svc().url +
                               "/companion/verify\\?code=" + kCode + "\n"));
  EXPECT_THAT(log, HasSubstr(fmt::format("paired as device {}\n", device)));
  size_t confirms = 0;
  for (size_t at = log.find("pairing: confirm code"); at != std::string::npos; at = log.find("pairing: confirm code", at + 1))
    ++confirms;
  EXPECT_EQ(confirms, 1u);
  // Headless: no message box (which the Linux build would log) and no browser.
  EXPECT_THAT(log, Not(HasSubstr("Anmelden")));
  EXPECT_THAT(log, Not(HasSubstr("browser")));
  EXPECT_THAT(log, Not(HasSubstr(token_)));

  // The uploader left its hour-long wait for the new token.
  for (int i = 0; i < 2000 && app_->stats->Snapshot().upload.State != "connected"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app_->stats->Snapshot().upload.State, "connected");
  EXPECT_EQ(app_->stats->Snapshot().upload.Device, device);
}

TEST_F(StartPairingService, FailuresLeaveAMessage) {
  struct Case {
    json config;
    bool blockTokenFile;
    std::string msg;
    const char* logged;
  };
  for (const Case& c : {
           Case{{{"pair_result", "denied"}}, false, "Anmeldung fehlgeschlagen: Kopplung im Browser abgelehnt",
                "pairing: Kopplung im Browser abgelehnt\n"},
           Case{{{"pair_result", "approved"}}, true, "Token nicht speicherbar: ", nullptr},
       }) {
    SCOPED_TRACE(c.msg);
    svc().control("config", c.config);
    app_->state->Update([](State::Fields& f) { f.DeviceID = 5; });
    // A directory where the token file goes: it cannot be replaced.
    if (c.blockTokenFile) std::filesystem::create_directories(dir_ / "token.bin" / "in-the-way");
    app_->startPairing();
    EXPECT_FALSE(app_->pairing.load());
    EXPECT_THAT(app_->getPairMsg(), StartsWith(c.msg));
    EXPECT_EQ(app_->tokens->Load(), "");
    EXPECT_EQ(app_->state->Get().DeviceID, 5);
    if (c.logged) {
      EXPECT_THAT(log_.text(), HasSubstr(c.logged));
    }
    EXPECT_THAT(log_.text(), Not(HasSubstr("paired as device")));
  }
  EXPECT_THAT(log_.text(), Not(HasSubstr("pairing: Token")));
}

}  // namespace
}  // namespace companion

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "capturelog.h"
#include "refservice.h"
#include "testutil.h"

namespace companion {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::matches;
constexpr const char* kCode = "[0-9A-F]{4}-[0-9A-F]{4}";

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// startPairing of a headless App at the real poll period (one poll).
class StartPairingService : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc().control("config", {{"approve_after", 1}, {"token", token_}});
    app_ = std::make_unique<App>(svc().url, dir_.path(), true);
    app_->state = loadState(dir_.path());
    app_->tokens = std::make_unique<TokenStore>(dir_ / "token.bin");
    app_->stats = std::make_unique<Stats>();
    app_->spool = std::move(openSpool(dir_ / "spool", 1).value());
    UploadOptions o;
    o.timing.noTokenWait = 1h;  // only the pairing's wake-up ends it
    app_->up = std::make_unique<Uploader>(svc().url, *app_->spool, *app_->state, *app_->tokens, *app_->stats,
                                          nullptr, o);
  }
  void TearDown() override {
    if (loop_.joinable()) {
      app_->up->stop();
      loop_.join();
    }
  }

  // startPairing on a thread of its own. A pairing that never ends keeps
  // the App: the test fails then instead of waiting for it.
  std::future<void> pairAside() {
    std::promise<void> done;
    auto f = done.get_future();
    std::thread([app = app_.get(), done = std::move(done)]() mutable {
      app->startPairing();
      done.set_value();
    }).detach();
    return f;
  }
  void awaitPairing(std::future<void>& f) {
    if (f.wait_for(30s) == std::future_status::ready) return;
    (void)app_.release();
    FAIL() << "the pairing did not end";
  }

  test::TempDir dir_;
  std::unique_ptr<App> app_;
  std::thread loop_;
  test::CaptureLog log_;
  const std::string token_ = "start-pairing-token-2e8c";
};

TEST_F(StartPairingService, StoresTheTokenAndWakesTheUploader) {
  loop_ = std::thread([this] { app_->up->run(); });
  auto first = std::async(std::launch::async, [this] { app_->startPairing(); });
  for (int i = 0; i < 2000 && app_->getPairMsg().empty(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(matches(app_->getPairMsg(), std::string("^Code ") + kCode + " im Browser bestätigen$"));
  EXPECT_TRUE(app_->pairingRunning());
  first.get();

  EXPECT_FALSE(app_->pairingRunning());
  EXPECT_EQ(app_->getPairMsg(), "");
  EXPECT_EQ(app_->tokens->load(), token_);
  const Bytes stored = test::readFile(dir_ / "token.bin");
  EXPECT_EQ(std::search(stored.begin(), stored.end(), token_.begin(), token_.end()), stored.end());
  const int64_t device = app_->state->get().deviceId;
  EXPECT_GT(device, 0);
  EXPECT_EQ(loadState(dir_.path())->get().deviceId, device);

  const std::string log = log_.text();
  EXPECT_TRUE(matches(log, std::string("pairing: confirm code ") + kCode + " at " + svc().url +
                               "/companion/verify\\?code=" + kCode + "\n"));
  EXPECT_THAT(log, HasSubstr(fmt::format("paired as device {}\n", device)));
  EXPECT_EQ(occurrences(log, "pairing: confirm code"), 1u);
  // Headless: no message box (which the Linux build would log) and no browser.
  EXPECT_THAT(log, Not(HasSubstr("Anmelden")));
  EXPECT_THAT(log, Not(HasSubstr("browser")));
  EXPECT_THAT(log, Not(HasSubstr(token_)));

  // The uploader left its hour-long wait for the new token.
  for (int i = 0; i < 2000 && app_->stats->snapshot().upload.state != "connected"; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(app_->stats->snapshot().upload.state, "connected");
  EXPECT_EQ(app_->stats->snapshot().upload.device, device);
}

// A service that asks for one poll a day: the pairing sleeps until a
// logout or a new request ends it.
TEST_F(StartPairingService, ASleepingPairingEndsAtOnce) {
  struct Case {
    bool logout;  // else a new pairing request
    const char* logged;
  };
  for (const Case& c : {Case{true, "pairing: ended by logout\n"},
                        Case{false, "pairing: ended, a new pairing starts\n"}}) {
    SCOPED_TRACE(c.logged);
    svc().control("reset");
    svc().control("config", {{"approve_after", 1}, {"token", token_}, {"interval", 86400}, {"expires_in", 86400}});
    test::CaptureLog log;
    auto first = pairAside();
    for (int i = 0; i < 10000 && app_->getPairMsg().empty(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(matches(app_->getPairMsg(), std::string("^Code ") + kCode + " im Browser bestätigen$"));

    std::future<void> second;
    if (c.logout) {
      app_->logout();
    } else {
      svc().control("config", {{"interval", 2}});
      second = pairAside();
    }
    // Before, it slept on for the day.
    awaitPairing(first);
    if (HasFatalFailure()) return;
    const auto polls = [this] {
      size_t n = 0;
      for (const json& r : svc().control("requests")) n += r["path"] == "/api/companion/pair/poll";
      return n;
    };
    if (c.logout) {
      EXPECT_FALSE(app_->pairingRunning());
      EXPECT_EQ(app_->getPairMsg(), "");
      EXPECT_EQ(app_->tokens->load(), "");
      EXPECT_EQ(polls(), 0u);
    } else {
      awaitPairing(second);
      if (HasFatalFailure()) return;
      EXPECT_FALSE(app_->pairingRunning());
      EXPECT_EQ(app_->getPairMsg(), "");
      EXPECT_EQ(app_->tokens->load(), token_);
      EXPECT_EQ(polls(), 1u);  // the new pairing's; the old one never polled
      // Each showed its code once; the old one added nothing after it ended.
      EXPECT_EQ(occurrences(log.text(), "pairing: confirm code"), 2u);
      EXPECT_EQ(occurrences(log.text(), "paired as device"), 1u);
    }
    const std::string text = log.text();
    EXPECT_THAT(text, HasSubstr(c.logged));
    EXPECT_THAT(text, Not(HasSubstr("Kopplung beendet")));
    EXPECT_THAT(text, Not(HasSubstr("fehlgeschlagen")));
    app_->logout();  // the next case starts unpaired
  }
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
           Case{{{"pair_result", "approved"}}, true, "Token nicht speicherbar: ", "pairing: token cannot be saved: "},
       }) {
    SCOPED_TRACE(c.msg);
    svc().control("config", c.config);
    app_->state->update([](State::Fields& f) { f.deviceId = 5; });
    // A directory where the token file goes: it cannot be replaced.
    if (c.blockTokenFile) std::filesystem::create_directories(dir_ / "token.bin" / "in-the-way");
    app_->startPairing();
    EXPECT_FALSE(app_->pairingRunning());
    EXPECT_THAT(app_->getPairMsg(), StartsWith(c.msg));
    EXPECT_EQ(app_->tokens->load(), "");
    EXPECT_EQ(app_->state->get().deviceId, 5);
    if (c.logged) {
      EXPECT_THAT(log_.text(), HasSubstr(c.logged));
    }
    EXPECT_THAT(log_.text(), Not(HasSubstr("paired as device")));
  }
  EXPECT_THAT(log_.text(), Not(HasSubstr("pairing: Token")));
}

}  // namespace
}  // namespace companion

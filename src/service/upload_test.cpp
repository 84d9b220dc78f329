#include "service/upload.h"

#include <future>
#include <random>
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

TEST(Backoff, DoublesToAMinuteAndStartsAgainAfterALongSession) {
  const UploadTiming t;
  std::vector<int64_t> waits;
  milliseconds backoff = t.backoffFirst;
  for (int i = 0; i < 8; ++i) {
    const Backoff b = backoffAfter(backoff, 100ms, t);
    waits.push_back(b.wait.count() / 1000);
    backoff = b.next;
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{2, 4, 8, 16, 32, 60, 60, 60}));

  struct Case {
    std::chrono::nanoseconds session;
    int64_t wait, next;  // seconds
  };
  for (const Case& c : {Case{61s, 2, 4}, Case{60s + 1ns, 2, 4}, Case{60s, 60, 60}, Case{0s, 60, 60}}) {
    const Backoff b = backoffAfter(60s, c.session, t);
    EXPECT_EQ(b.wait, std::chrono::seconds(c.wait)) << c.session.count();
    EXPECT_EQ(b.next, std::chrono::seconds(c.next)) << c.session.count();
  }
}

TEST(UploadErrors, SentinelsAreToldApartByKind) {
  EXPECT_EQ(errTokenRejected().text, "token rejected");
  EXPECT_EQ(errTokenRejected().kind, ErrorKind::tokenRejected);
  EXPECT_EQ(errAccountNotEnabled().text, "account not enabled");
  EXPECT_EQ(errAccountNotEnabled().kind, ErrorKind::accountNotEnabled);
  // The same text from anywhere else is an ordinary error.
  EXPECT_EQ(Error{"token rejected"}.kind, ErrorKind::other);
}

// Short intervals, and waits that only a wake-up ends.
UploadTiming fastTiming() {
  UploadTiming t;
  t.handshake = 5s;
  t.welcome = 2s;
  t.read = 2s;
  t.write = 5s;
  t.idleTick = 100ms;
  t.idlePoll = 50ms;
  t.noTokenWait = 1h;
  t.notAllowedWait = 1h;
  t.backoffFirst = 1h;
  t.backoffMax = 1h;
  return t;
}

template <class Pred>
bool eventually(Pred pred, milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// One data directory's worth of the objects the uploader works with.
struct Local {
  test::TempDir dir;
  std::unique_ptr<State> state = loadState(dir.path());
  std::unique_ptr<Spool> spool = std::move(openSpool(dir / "spool", 1).value());
  Stats stats;
  TokenStore tokens{dir / "token.bin"};

  // Appends n blocks of size bytes each, distinct per sequence number (the
  // spool asks for no more of a block than its zlib header); returns their
  // total size.
  int64_t hold(int n, size_t size = 1000) {
    for (int i = 0; i < n; ++i) {
      Bytes block(size);
      std::mt19937 rng(uint32_t(spool->next()));
      for (auto& b : block) b = uint8_t(rng());
      block[0] = 0x78;
      block[1] = 0x01;
      EXPECT_TRUE(spool->append(block));
    }
    return int64_t(n) * int64_t(size);
  }
  UploadStatus upload() const { return stats.snapshot().upload; }
};

class UploaderService : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    device_ = svc().control("token", {{"token", token_}})["device_id"].get<int64_t>();
  }

  std::unique_ptr<Uploader> make(Local& l, UploadTiming t = fastTiming(), std::string base = "") {
    if (base.empty()) base = svc().url;
    return std::make_unique<Uploader>(base, *l.spool, *l.state, l.tokens, l.stats, [this] { ++onAuth_; },
                                      UploadOptions{t, svc().net()});
  }

  json state() const { return svc().control("state"); }
  std::vector<uint64_t> received(const Local& l) const {
    json e = state()["epochs"][l.state->get().epoch];
    return e.is_null() ? std::vector<uint64_t>{} : e["seqs"].get<std::vector<uint64_t>>();
  }
  size_t streamRequests() const {
    size_t n = 0;
    for (const json& r : svc().control("requests"))
      if (r["path"] == "/api/companion/stream") ++n;
    return n;
  }

  const std::string token_ = "upload-token-7f3a";
  int64_t device_ = 0;
  std::atomic<int> onAuth_{0};
};

// A session on a thread of its own, ended by stop when it is still running.
struct Running {
  explicit Running(Uploader& up, const std::string& token)
      : up(up), result(std::async(std::launch::async, [&up, token] { return up.session(token); })) {}
  ~Running() {
    up.stop();
    if (result.valid()) result.wait();
  }
  bool ended(milliseconds within = 20s) { return result.wait_for(within) == std::future_status::ready; }
  Error error() { return result.get(); }

  Uploader& up;
  std::future<Error> result;
};

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t s = from; s <= to; ++s) v.push_back(s);
  return v;
}

TEST_F(UploaderService, SendsTheHeldBlocksFromWhereTheWelcomePoints) {
  struct Case {
    const char* name;
    json next;  // the welcome's "next"; null: the service's own choice
    std::vector<uint64_t> sent;
    uint64_t firstAfterWelcome;
  };
  for (const Case& c : {
           Case{"service's choice", nullptr, range(1, 9), 1},
           Case{"next 0", 0, range(1, 9), 1},
           Case{"next 1", 1, range(1, 9), 1},
           Case{"next 5", 5, range(5, 9), 5},
           Case{"beyond the newest", 12, {}, 10},
       }) {
    SCOPED_TRACE(c.name);
    svc().control("reset");
    svc().control("config", {{"welcome_next", c.next}, {"ack", false}});
    Local l;
    const int64_t held = l.hold(9);
    ASSERT_EQ(l.spool->backlog(), held);
    auto up = make(l);
    Running s(*up, token_);
    ASSERT_TRUE(eventually([&] { return l.upload().state == "connected"; }));
    EXPECT_EQ(l.spool->first(), c.firstAfterWelcome);
    ASSERT_TRUE(eventually([&] { return received(l) == c.sent; })) << json(received(l));
    EXPECT_EQ(state()["counters"]["blocks"], c.sent.size());  // each sent once
    EXPECT_FALSE(s.ended(0ms));
  }
  // Beyond the newest block: what is appended later is sent from that number on.
  Local l;
  svc().control("reset");
  svc().control("config", {{"welcome_next", 12}});
  l.hold(9);
  auto up = make(l);
  Running s(*up, token_);
  ASSERT_TRUE(eventually([&] { return l.upload().state == "connected"; }));
  l.hold(4);
  ASSERT_TRUE(eventually([&] { return received(l) == range(12, 13); })) << json(received(l));
}

TEST_F(UploaderService, HelloAcksAndTheStatusBoard) {
  Local l;
  l.state->update([](State::Fields& f) { f.deviceId = 99; });
  const int64_t bytes = l.hold(5, 3000);
  auto up = make(l);
  Running s(*up, token_);
  ASSERT_TRUE(eventually([&] { return l.upload().lastAck == 5 && l.upload().backlog == 0; }));
  EXPECT_EQ(received(l), range(1, 5));
  EXPECT_EQ(l.spool->first(), 6u);

  json hello = state()["last_hello"];
  EXPECT_EQ(hello, json({{"type", "hello"},
                         {"epoch", l.state->get().epoch},
                         {"first", 1},
                         {"os", platform::osVersion()},
                         {"version", "0.1.0"}}));
  const UploadStatus u = l.upload();
  EXPECT_EQ(u.state, "connected");
  EXPECT_EQ(u.device, device_);
  EXPECT_EQ(u.sent, bytes);  // block bytes only, without the sequence numbers
  EXPECT_EQ(u.error, "");
  EXPECT_TRUE(u.lastAckAt.has_value());
  EXPECT_EQ(l.state->get().deviceId, device_);  // the welcome's number replaces 99
  EXPECT_THAT(toJson(l.stats.snapshot()).dump(), Not(HasSubstr(token_)));

  // A second session sends nothing the service already holds.
  s.up.stop();
  ASSERT_TRUE(s.ended());
  auto again = make(l);
  Running s2(*again, token_);
  const int64_t more = l.hold(1);
  ASSERT_TRUE(eventually([&] { return l.upload().lastAck == 6; }));
  EXPECT_EQ(state()["counters"]["blocks"], 6);
  EXPECT_EQ(l.upload().sent, bytes + more);  // over all sessions
}

TEST_F(UploaderService, WelcomeDeviceZeroLeavesTheStoredNumber) {
  for (auto [device, want] : std::vector<std::pair<int64_t, int64_t>>{{0, 7}, {7, 7}, {42, 42}}) {
    svc().control("config", {{"welcome_device", device}});
    Local l;
    l.state->update([](State::Fields& f) { f.deviceId = 7; });
    auto up = make(l);
    Running s(*up, token_);
    ASSERT_TRUE(eventually([&] { return l.upload().state == "connected"; }));
    EXPECT_EQ(l.upload().device, device);
    EXPECT_EQ(l.state->get().deviceId, want) << device;
    EXPECT_EQ(loadState(l.dir.path())->get().deviceId, want) << "saved at once";
  }
}

TEST_F(UploaderService, AnythingButAWelcomeFirstEndsTheSession) {
  for (const json& welcome : {
           json("none"),  // nothing within the welcome deadline
           json("ack"),
           json("hello"),
           json("garbage"),  // not JSON
           json({{"type", "welcome"}, {"next", -1}}),
           json({{"type", "welcome"}, {"next", 1.5}}),
           json({{"type", "welcome"}, {"next", "1"}}),
           json({{"type", "welcome"}, {"device", "7"}}),
           json({{"type", "welcome"}, {"device", 9223372036854775808ull}}),  // above int64
           json({{"type", 5}, {"next", 1}}),
           json({{"type", "Welcome"}, {"next", 1}}),
       }) {
    SCOPED_TRACE(welcome.dump());
    svc().control("config", {{"welcome", welcome}});
    Local l;
    l.hold(2);
    UploadTiming t = fastTiming();
    t.welcome = 300ms;
    auto up = make(l, t);
    Running s(*up, token_);
    ASSERT_TRUE(s.ended());
    EXPECT_EQ(s.error().text, "no welcome from server");
    EXPECT_EQ(l.upload().state, "");  // never connected
    EXPECT_EQ(l.spool->first(), 1u);
  }
  EXPECT_EQ(state()["counters"]["blocks"], 0);
}

TEST_F(UploaderService, BadMessagesAfterTheWelcomeEndTheSession) {
  struct Case {
    json after;
    const char* error;
    // Blocks on their way when the frame comes: a write cut short by it
    // tells the read's failure, not its own.
    bool sending;
  };
  for (const Case& c : {
           Case{"garbage", "websocket read: ", true},    // a reserved opcode
           Case{"masked", "websocket read: ", true},     // servers do not mask
           Case{"oversized", "websocket read: ", true},  // 2 MiB, above the 1 MiB limit
           Case{"close", "websocket read: ", false},     // a service that closes may also reset a write
           Case{{{"type", "ack"}, {"seq", -1}}, "bad message from server: \"seq\": ", false},
           Case{{{"type", "ack"}, {"seq", "3"}}, "bad message from server: \"seq\": ", false},
           Case{{{"type", "ack"}, {"seq", 18446744073709551616.0}}, "bad message from server: \"seq\": ", false},
           Case{{{"type", 1}}, "bad message from server: \"type\": ", false},
       }) {
    SCOPED_TRACE(c.after.dump());
    svc().control("config", {{"after_welcome", c.after}});
    Local l;
    if (c.sending) l.hold(100, 256 << 10);
    auto up = make(l);
    Running s(*up, token_);
    ASSERT_TRUE(s.ended());
    EXPECT_THAT(s.error().text, StartsWith(c.error));
  }
}

TEST_F(UploaderService, OtherMessagesAreIgnoredAndAcksApplyAsTheyCome) {
  // A note, then an ack for a block that was never sent: applied all the same.
  for (const json& after : {json("note"), json({{"type", "ack"}, {"seq", 6}})}) {
    svc().control("config", {{"after_welcome", after}, {"ack", false}});
    Local l;
    l.hold(9);
    auto up = make(l);
    Running s(*up, token_);
    ASSERT_TRUE(eventually([&] { return received(l) == range(1, 9); }));
    const bool acked = after.is_object();
    EXPECT_TRUE(eventually([&] { return l.spool->first() == (acked ? 7u : 1u); }));
    EXPECT_EQ(l.upload().lastAck, acked ? 6u : 0u);
    EXPECT_FALSE(s.ended(300ms));
  }
}

TEST_F(UploaderService, SilentServiceIsPingedAndDroppedWithoutACloseFrame) {
  svc().control("config", {{"answer_pings", false}});
  Local l;
  UploadTiming t = fastTiming();
  t.read = 1050ms;  // between two ticks, so that no ping is being written when it passes
  auto up = make(l, t);
  Running s(*up, token_);
  ASSERT_TRUE(s.ended());
  EXPECT_EQ(s.error().text, "websocket read: timed out");
  EXPECT_GE(state()["counters"]["pings"].get<int>(), 3);
  EXPECT_TRUE(eventually([&] { return state()["open_streams"] == 0; }));
  EXPECT_EQ(state()["counters"]["close_frames"], 0);
}

TEST_F(UploaderService, PongsAndMessagesKeepAnIdleSessionAlive) {
  Local l;
  UploadTiming t = fastTiming();
  t.read = 1s;
  auto up = make(l, t);
  Running s(*up, token_);
  ASSERT_TRUE(eventually([&] { return l.upload().state == "connected"; }));
  EXPECT_FALSE(s.ended(3500ms));  // well past the read deadline
  EXPECT_GE(state()["counters"]["pings"].get<int>(), 10);
  l.hold(1);
  EXPECT_TRUE(eventually([&] { return l.upload().lastAck == 1; }));
}

TEST_F(UploaderService, WriteDeadlineEndsASessionTheServiceStoppedReading) {
  svc().control("config", {{"read", false}});
  Local l;
  l.hold(48, 1 << 20);
  UploadTiming t = fastTiming();
  t.write = 500ms;
  t.read = 1h;
  auto up = make(l, t);
  Running s(*up, token_);
  ASSERT_TRUE(s.ended(60s));
  EXPECT_EQ(s.error().text, "websocket write: timed out");
  EXPECT_GT(l.upload().sent, 0);
}

TEST_F(UploaderService, WssWithTheTestCA) {
  Local l;
  l.hold(3);
  auto up = make(l, fastTiming(), svc().tlsURL);
  {
    Running s(*up, token_);
    ASSERT_TRUE(eventually([&] { return l.upload().lastAck == 3; }));
  }
  if (svc().caFile.empty()) return;  // the system store trusts the test CA here
  UploadOptions systemRootsOnly;
  systemRootsOnly.timing = fastTiming();
  Uploader untrusted(svc().tlsURL, *l.spool, *l.state, l.tokens, l.stats, nullptr, systemRootsOnly);
  Error e = untrusted.session(token_);
  EXPECT_THAT(e.text, HasSubstr("certificate verify failed"));
}

// The loop on a thread of its own, stopped at the end of scope.
struct Loop {
  explicit Loop(Uploader& up) : up(up), thread([&up] { up.run(); }) {}
  ~Loop() {
    up.stop();
    thread.join();
  }
  Uploader& up;
  std::thread thread;
};

// The waits here are so long that only a wake-up ends them.
class UploaderLoopService : public UploaderService {
 protected:
  test::CaptureLog log_;
};

TEST_F(UploaderLoopService, FollowsTheTokenFile) {
  Local l;
  auto up = make(l);
  Loop loop(*up);
  ASSERT_TRUE(eventually([&] { return l.upload().state == "no token"; }));
  ASSERT_TRUE(l.tokens.save(token_));
  up->wake();
  ASSERT_TRUE(eventually([&] { return l.upload().state == "connected"; }));

  // A wake-up while connected, and a logout, leave the session alone...
  up->wake();
  l.tokens.clear();
  up->wake();
  l.hold(1);
  ASSERT_TRUE(eventually([&] { return l.upload().lastAck == 1; }));
  EXPECT_EQ(streamRequests(), 1u);
  EXPECT_EQ(l.upload().state, "connected");

  // ...until it ends; the next pass finds no token, at once.
  svc().control("config", {{"drop_after", 1}});
  l.hold(1);
  ASSERT_TRUE(eventually([&] { return l.upload().state == "no token"; }));
  EXPECT_THAT(l.upload().error, StartsWith("websocket "));
  // Kept after the disconnection; the service acknowledged before it dropped.
  EXPECT_EQ(l.upload().device, device_);
  EXPECT_EQ(l.upload().lastAck, 2u);
  EXPECT_EQ(streamRequests(), 1u);
  EXPECT_EQ(onAuth_, 0);
}

TEST_F(UploaderLoopService, RejectedTokenIsDeletedAndPairingAsked) {
  Local l;
  ASSERT_TRUE(l.tokens.save("stale-token-5c1d"));  // the service does not know it
  l.hold(2);
  auto up = make(l);
  Loop loop(*up);
  ASSERT_TRUE(eventually([&] { return onAuth_ == 1; }));
  EXPECT_FALSE(std::filesystem::exists(l.dir / "token.bin"));
  UploadStatus u = l.upload();
  EXPECT_EQ(u.state, "no token");
  EXPECT_EQ(u.error, "Anmeldung abgelaufen");
  EXPECT_TRUE(log_.has("upload: token rejected, pairing again"));

  // No further attempt until a token is stored and the loop woken.
  ASSERT_TRUE(l.tokens.save(token_));
  up->wake();
  ASSERT_TRUE(eventually([&] { return l.upload().lastAck == 2; }));
  EXPECT_EQ(streamRequests(), 2u);
  EXPECT_EQ(onAuth_, 1);
  EXPECT_EQ(l.upload().error, "");
  EXPECT_FALSE(log_.has("stale-token-5c1d"));
  EXPECT_FALSE(log_.has(token_));
}

TEST_F(UploaderLoopService, NotAllowedAndOfflineWaitForAWakeUp) {
  struct Case {
    int status;
    const char* state;
    const char* error;  // beginning of the status's error
    const char* logged;
  };
  for (const Case& c : {Case{403, "not allowed", "", nullptr},
                        Case{500, "offline", "ws://", "websocket handshake: HTTP 500"}}) {
    SCOPED_TRACE(c.status);
    svc().control("reset");
    svc().control("config", {{"stream_status", c.status}});
    Local l;
    ASSERT_TRUE(l.tokens.save(token_));
    l.stats.setUpload([](UploadStatus& u) { u.error = "earlier"; });
    auto up = make(l);
    Loop loop(*up);
    ASSERT_TRUE(eventually([&] { return l.upload().state == c.state; }));
    EXPECT_THAT(l.upload().error, StartsWith(c.error));
    if (c.logged) {
      EXPECT_TRUE(log_.has(c.logged));
    } else {
      EXPECT_EQ(l.upload().error, "");
    }
    svc().control("config", {{"stream_status", 0}});
    up->wake();
    ASSERT_TRUE(eventually([&] { return l.upload().state == "connected"; }));
    EXPECT_EQ(streamRequests(), 2u);
    EXPECT_EQ(onAuth_, 0);
  }
}

TEST_F(UploaderLoopService, RefusedConnectionsAreRetriedAfterTheBackoff) {
  // Nothing listens on port 1; the waits here are 20, 40, ... ms.
  Local l;
  ASSERT_TRUE(l.tokens.save(token_));
  UploadTiming t = fastTiming();
  t.backoffFirst = 20ms;
  t.backoffMax = 200ms;
  auto up = make(l, t, "http://127.0.0.1:1");
  Loop loop(*up);
  ASSERT_TRUE(eventually([&] { return l.upload().state == "offline"; }));
  EXPECT_THAT(l.upload().error, StartsWith("ws://127.0.0.1:1/api/companion/stream: connect: "));
  const std::string line = "upload: ws://127.0.0.1:1/api/companion/stream: connect: ";
  EXPECT_TRUE(eventually([&] {
    const std::string text = log_.text();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n >= 3;
  }));
}

}  // namespace
}  // namespace companion

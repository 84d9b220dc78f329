#include "service/websocket.h"

#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "refservice.h"
#include "util/bytes.h"

namespace companion {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = WebSocket::Clock;

TEST(WsURL, StreamEndpointOfABaseURL) {
  for (auto [base, want] : std::vector<std::pair<const char*, const char*>>{
           {"https://varnhold.example", "wss://varnhold.example/api/companion/stream"},
           {"https://varnhold.example//", "wss://varnhold.example/api/companion/stream"},
           {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/api/companion/stream"},
           {"varnhold.example", "ws://varnhold.example/api/companion/stream"},
       }) {
    EXPECT_EQ(wsURL(base), want) << base;
  }
}

// A sequence number and a block, as the upload sends them.
Bytes blockMessage(uint64_t seq, size_t size) {
  Bytes m(8 + size, uint8_t(seq));
  putLe32(m.data(), uint32_t(seq));
  putLe32(m.data() + 4, uint32_t(seq >> 32));
  return m;
}

Buffer bufferOf(ByteView bytes) {
  Buffer b(bytes.size());
  std::ranges::copy(bytes, b.data());
  return b;
}

class WebSocketService : public test::ServiceTest {
 protected:
  void SetUp() override {
    test::ServiceTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    svc().control("token", {{"token", token_}});
    epoch_ = "e" + std::to_string(std::random_device{}());
  }

  WsOptions opts() const { return WsOptions{5s, kMaxMessage, svc().net()}; }

  std::expected<std::unique_ptr<WebSocket>, DialError> dial(const std::string& base, const WsOptions& o,
                                                            const std::string& token) const {
    return dialWebSocket(wsURL(base), {{"Authorization", "Bearer " + token}, {"User-Agent", userAgent()}}, o);
  }

  // Dials, says hello and returns the connection with the welcome read.
  std::unique_ptr<WebSocket> session(const std::string& base, const WsOptions& o, json* welcome = nullptr) {
    auto ws = dial(base, o, token_);
    EXPECT_TRUE(ws) << ws.error().error.text;
    if (!ws) return nullptr;
    json hello = {{"type", "hello"}, {"epoch", epoch_}, {"first", 1}, {"os", "test"}, {"version", "0.1.0"}};
    EXPECT_TRUE((*ws)->writeText(hello.dump(), WebSocket::kNoDeadline));
    auto m = (*ws)->read();
    EXPECT_TRUE(m) << m.error().text;
    if (m && welcome) *welcome = json::parse(m->data);
    return std::move(*ws);
  }

  json state() const { return svc().control("state"); }

  const std::string token_ = "ws-token";
  std::string epoch_;
};

TEST_F(WebSocketService, StreamsBlocksWhileAnotherThreadReadsAcks) {
  json welcome;
  auto ws = session(svc().url, opts(), &welcome);
  ASSERT_TRUE(ws);
  EXPECT_EQ(welcome["type"], "welcome");
  EXPECT_EQ(welcome["next"], 1);

  constexpr uint64_t kBlocks = 200;
  std::vector<json> acks;
  std::thread reader([&] {
    while (acks.size() < kBlocks) {
      auto m = ws->read();
      if (!m) return;
      EXPECT_FALSE(m->binary);
      acks.push_back(json::parse(m->data));
    }
  });
  // Runs of queued messages between direct writes: the service must see
  // every block once, in order. Some are large: over half the queue's byte
  // bound, and one beyond all of it.
  Status written;
  for (uint64_t seq = 1; seq <= kBlocks && written; ++seq) {
    const size_t size = seq == 100     ? kQueuedBytes + kQueuedBytes / 2
                        : seq % 40 == 0 ? kQueuedBytes / 2 + 1000
                                        : 1000 + seq * 100;
    Bytes m = blockMessage(seq, size);
    // Queued as a head and a body that together make the message.
    written = seq % 7 == 0 ? ws->writeBinary(m, Clock::now() + 10s)
                           : ws->queueBinary(Bytes(m.begin(), m.begin() + 3), bufferOf(ByteView(m).subspan(3)),
                                             Clock::now() + 10s);
  }
  if (written) written = ws->flush();
  if (!written) ws->close();  // lets the reader go
  reader.join();
  ASSERT_TRUE(written) << written.error().text;
  ASSERT_EQ(acks.size(), kBlocks);
  EXPECT_EQ(acks.back(), json({{"type", "ack"}, {"seq", kBlocks}}));
  EXPECT_EQ(state()["epochs"][epoch_]["seqs"].size(), kBlocks);

  // The upgrade carried our headers and offered neither subprotocol nor extension.
  json headers = svc().control("requests").back()["headers"];
  EXPECT_EQ(headers["Authorization"], "Bearer " + token_);
  EXPECT_EQ(headers["User-Agent"], userAgent());
  EXPECT_FALSE(headers.contains("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(headers.contains("Sec-WebSocket-Extensions"));
}

TEST_F(WebSocketService, DeclinedUpgradeReportsItsStatus) {
  struct Case {
    json config;
    std::string token;
    int status;
  };
  for (const Case& c : {
           Case{json::object(), "wrong", 401},
           Case{{{"stream_status", 403}}, token_, 403},
           Case{{{"stream_status", 500}}, token_, 500},
           Case{{{"stream_mode", "drop"}}, token_, 0},  // no answer at all: no status to trust
       }) {
    svc().control("reset");
    svc().control("config", c.config);
    auto ws = dial(svc().url, opts(), c.token);
    ASSERT_FALSE(ws) << c.status;
    EXPECT_EQ(ws.error().status, c.status);
    EXPECT_THAT(ws.error().error.text, StartsWith(wsURL(svc().url) + ": websocket handshake: "));
    if (c.status) {
      EXPECT_THAT(ws.error().error.text, HasSubstr(fmt::format("HTTP {}", c.status)));
    }
    EXPECT_THAT(ws.error().error.text, Not(HasSubstr(c.token)));
  }
  // A header the library refuses to send fails the dial instead of throwing.
  auto huge = dial(svc().url, opts(), std::string(70000, 't'));
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().error.text, StartsWith(wsURL(svc().url) + ": "));
  // An address is named without its user information.
  auto named = dial("http://alice:SECRET@127.0.0.1:1", opts(), token_);
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error().error.text, StartsWith("ws://127.0.0.1:1/api/companion/stream: connect: "));
}

TEST_F(WebSocketService, HandshakeEndsAtItsLimit) {
  svc().control("config", {{"stream_mode", "hang"}});
  WsOptions o = opts();
  o.handshakeLimit = 300ms;
  auto ws = dial(svc().url, o, token_);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().status, 0);
  EXPECT_EQ(ws.error().error.text, wsURL(svc().url) + ": websocket handshake: time limit of 300ms exceeded");
}

TEST_F(WebSocketService, PongsMoveTheReadDeadline) {
  // We ping every 100 ms and move the deadline to now + 1 s on each pong;
  // the ack of a block written after 2.5 s arrives only if they did.
  for (bool answered : {true, false}) {
    SCOPED_TRACE(answered);
    svc().control("config", {{"answer_pings", answered}});
    auto ws = session(svc().url, opts());
    ASSERT_TRUE(ws);
    WebSocket* w = ws.get();
    ws->onPong([w] { w->setReadDeadline(Clock::now() + 1s); });
    ws->setReadDeadline(Clock::now() + 1s);
    std::thread writer([w] {
      for (int i = 0; i < 25; ++i) {
        if (!w->ping(Clock::now() + 1s)) return;
        std::this_thread::sleep_for(100ms);
      }
      (void)w->writeBinary(blockMessage(1, 10), Clock::now() + 1s);
    });
    auto m = ws->read();
    writer.join();  // it ends with the connection, or after its block
    if (answered) {
      ASSERT_TRUE(m) << m.error().text;
      EXPECT_EQ(json::parse(m->data), json({{"type", "ack"}, {"seq", 1}}));
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().text, "websocket read: timed out");
    }
    EXPECT_GE(state()["counters"]["pings"].get<int>(), 5);
  }
}

TEST_F(WebSocketService, ReadEndsAtTheLatestDeadlineSet) {
  // The service stays silent after the welcome; each case sets deadlines
  // in order, relative to the start, and closes the connection at closeAt
  // from another thread. A deadline is the last one set, earlier or later.
  struct Case {
    const char* name;
    std::vector<std::optional<std::chrono::milliseconds>> deadlines;  // none: no deadline
    std::chrono::milliseconds closeAt;
    const char* error;
    std::chrono::milliseconds notBefore;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"moved earlier", {30s, 300ms}, 25s, "websocket read: timed out", 300ms},
           {"moved later", {100ms, 700ms}, 25s, "websocket read: timed out", 700ms},
           {"taken away", {100ms, std::nullopt}, 600ms, "websocket read: connection closed", 600ms},
       }) {
    SCOPED_TRACE(c.name);
    auto ws = session(svc().url, opts());
    ASSERT_TRUE(ws);
    const auto start = Clock::now();
    for (const auto& d : c.deadlines) ws->setReadDeadline(d ? start + *d : WebSocket::kNoDeadline);
    std::promise<void> readDone;
    std::thread closer([&, done = readDone.get_future()] {
      if (done.wait_until(start + c.closeAt) == std::future_status::timeout) ws->close();
    });
    auto m = ws->read();
    const auto took = Clock::now() - start;
    readDone.set_value();
    closer.join();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text, c.error);
    EXPECT_GE(took, c.notBefore);
  }
}

TEST_F(WebSocketService, AnswersTheServicesPingsAndClosesWithoutACloseFrame) {
  svc().control("config", {{"ping_interval", 0.05}});
  auto ws = session(svc().url, opts());
  ASSERT_TRUE(ws);
  Result<WsMessage> last;
  std::thread reader([&] { last = ws->read(); });  // pongs go out while a read waits
  for (int i = 0; i < 100 && state()["counters"]["pongs"].get<int>() < 3; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_GE(state()["counters"]["pongs"].get<int>(), 3);
  ws->close();
  reader.join();
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text, "websocket read: connection closed");
  EXPECT_FALSE(ws->writeText("{}", Clock::now() + 1s));
  for (int i = 0; i < 100 && state()["open_streams"] != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(state()["open_streams"], 0);
  EXPECT_EQ(state()["counters"]["close_frames"], 0);
}

TEST_F(WebSocketService, BadFramesEndTheSessionWithAnError) {
  for (const char* action : {"garbage", "masked", "oversized", "close"}) {
    SCOPED_TRACE(action);
    svc().control("config", {{"after_welcome", action}});
    auto ws = session(svc().url, opts());
    ASSERT_TRUE(ws);
    auto m = ws->read();
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().text, StartsWith("websocket read: "));
  }
}

TEST_F(WebSocketService, WriteEndsAtItsDeadlineWhenTheServiceStopsReading) {
  for (bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "direct");
    svc().control("config", {{"read", false}});
    auto ws = session(svc().url, opts());
    ASSERT_TRUE(ws);
    const Bytes big = blockMessage(1, 1 << 20);
    Status st;
    for (int i = 0; i < 512 && st; ++i)
      st = queued ? ws->queueBinary({}, bufferOf(big), Clock::now() + 500ms) : ws->writeBinary(big, Clock::now() + 500ms);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "websocket write: timed out");
    // A queued failure stays: whatever comes after it fails the same way.
    if (queued) {
      EXPECT_EQ(ws->flush().error().text, "websocket write: timed out");
    }
    EXPECT_FALSE(ws->ping(Clock::now() + 1s));
  }
}

TEST_F(WebSocketService, WssDirectlyAndThroughTheProxy) {
  json welcome;
  auto ws = session(svc().tlsURL, opts(), &welcome);
  ASSERT_TRUE(ws);
  EXPECT_EQ(welcome["type"], "welcome");

  const std::string tlsPort = svc().tlsURL.substr(svc().tlsURL.rfind(':') + 1);
  WsOptions o = opts();
  o.net.env = [proxy = svc().proxyURL](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "https_proxy") return proxy;
    return std::nullopt;
  };
  ws = session("https://refservice.test:" + tlsPort, o, &welcome);
  ASSERT_TRUE(ws);
  EXPECT_EQ(welcome["type"], "welcome");
  json seen = state()["proxied"].back();
  EXPECT_EQ(seen["method"], "CONNECT");
  EXPECT_EQ(seen["target"], "refservice.test:" + tlsPort);
}

}  // namespace
}  // namespace companion

// The WebSocket connection over Boost.Beast. Beast's stream is not thread
// safe, so every call on it runs on the connection's io thread; the public
// operations post their work there and block on a promise. Beast allows one
// read and one write in flight at the same time, which is exactly the
// reader thread plus the writers taking turns under writeMu_. Queued
// messages are written one after another by the io thread itself, and the
// other writes start only once that queue is empty.
#include "service/websocket.h"

#include <array>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "service/dial.h"

namespace companion {
namespace {

using namespace dial;
namespace websocket = beast::websocket;

// Outgoing frames are masked through a buffer of this size: Beast's
// default of 4 KiB makes a send call for every 4 KiB of a block.
constexpr size_t kWriteBuffer = 1 << 20;

// A deadline that moves with every message while it almost never passes.
// Moving it later leaves the armed wait alone (a wait that ends early
// just waits again for the present deadline), so the timer system call
// comes about once per deadline interval instead of once per message.
// io thread only.
class DeadlineTimer {
 public:
  using Clock = WebSocket::Clock;

  DeadlineTimer(asio::io_context& ioc, std::function<void()> passed) : timer_(ioc), passed_(std::move(passed)) {}

  // The new deadline; kNoDeadline for none.
  void set(Clock::time_point t) {
    deadline_ = t;
    if (!stopped_ && t != WebSocket::kNoDeadline && (!armed_ || t < armedAt_)) arm(t);
  }
  // For a connection that is dropped: no wait is left, and none begins.
  void stop() {
    stopped_ = true;
    deadline_ = WebSocket::kNoDeadline;
    timer_.cancel();
  }

 private:
  void arm(Clock::time_point t) {
    armed_ = true;
    armedAt_ = t;
    timer_.expires_at(t);  // ends the earlier wait, which then finds gen_ moved on
    timer_.async_wait([this, gen = ++gen_](error_code ec) {
      if (gen != gen_) return;
      armed_ = false;
      if (ec || deadline_ == WebSocket::kNoDeadline) return;
      if (Clock::now() < deadline_) return arm(deadline_);
      passed_();
    });
  }

  asio::steady_timer timer_;
  const std::function<void()> passed_;
  Clock::time_point deadline_ = WebSocket::kNoDeadline;
  bool stopped_ = false;
  bool armed_ = false;
  Clock::time_point armedAt_{};
  uint64_t gen_ = 0;
};

template <class Next>
class Connection final : public WebSocket {
 public:
  Connection() : ws_(ioc_) {}
  explicit Connection(std::shared_ptr<asio::ssl::context> tls) : tls_(std::move(tls)), ws_(ioc_, *tls_) {}

  ~Connection() override {
    close();
    work_.reset();
    if (io_.joinable()) io_.join();
  }

  websocket::stream<Next>& ws() { return ws_; }
  asio::io_context& ioc() { return ioc_; }

  // After the handshake, which ran on the dialing thread: from here on the
  // io thread owns the stream.
  void start(size_t maxMessage) {
    ws_.read_message_max(maxMessage);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(kWriteBuffer);
    beast::get_lowest_layer(ws_).expires_never();  // the deadlines below replace the stream's
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && onPong_) onPong_();
    });
    work_.emplace(ioc_.get_executor());
    io_ = std::thread([this] {
      ioc_.restart();
      ioc_.run();
    });
  }

  Result<WsMessage> read() override {
    return onIo<Result<WsMessage>>([this](auto& done) {
      buf_.clear();
      reading_ = true;
      ws_.async_read(buf_, [this, &done](error_code ec, size_t) {
        reading_ = false;
        if (!ec) return done.set_value(WsMessage{ws_.got_binary(), beast::buffers_to_string(buf_.data())});
        const std::string why = failure("websocket read", ec, readExpired_);
        // Not when this side dropped the connection for a write's sake.
        if (!readFailure_ && (!dropped_ || readExpired_)) readFailure_ = why;
        done.set_value(fail(why));
        if (stalledWrite_) std::exchange(stalledWrite_, nullptr)(readFailure_);
      });
    });
  }

  void setReadDeadline(Clock::time_point t) override {
    asio::post(ioc_, [this, t] { readTimer_.set(t); });
  }

  void onPong(std::function<void()> fn) override {
    asio::post(ioc_, [this, fn = std::move(fn)]() mutable { onPong_ = std::move(fn); });
  }

  Status ping(Clock::time_point deadline) override {
    std::lock_guard lk(writeMu_);
    if (auto st = flush(); !st) return st;
    return onIo<Status>([&](auto& done) {
      writeTimer_.set(deadline);
      ws_.async_ping(websocket::ping_data{}, [this, &done](error_code ec) {
        writeTimer_.set(kNoDeadline);
        if (!ec) return done.set_value(Status{});
        writeFailed(ec, "websocket ping", [&done](std::string why) { done.set_value(fail(std::move(why))); });
      });
    });
  }

  void close() override {
    asio::post(ioc_, [this] { drop(); });
  }

  Status queueBinary(Bytes head, Buffer body, Clock::time_point deadline) override {
    std::lock_guard lk(writeMu_);
    const size_t n = head.size() + body.size();
    {
      // A full queue is let drain to half its messages (and below its
      // bytes) before more is queued: the caller then wakes once per few
      // messages, not for each one. A message is taken however large.
      std::unique_lock q(queueMu_);
      if (queued_ >= kQueuedWrites || queuedBytes_ >= kQueuedBytes)
        queueMoved_.wait(q, [&] { return drained() || queueError_; });
      if (queueError_) return fail(*queueError_);
      queued_++;
      queuedBytes_ += n;
    }
    asio::post(ioc_, [this, h = std::move(head), b = std::move(body), deadline]() mutable {
      outgoing_.push_back({std::move(h), std::move(b), deadline});
      if (outgoing_.size() == 1) writeQueued();
    });
    return {};
  }

  Status flush() override {
    std::unique_lock q(queueMu_);
    queueMoved_.wait(q, [&] { return queued_ == 0; });
    if (queueError_) return fail(*queueError_);
    return {};
  }

 protected:
  Status write(const void* data, size_t size, bool binary, Clock::time_point deadline) override {
    std::lock_guard lk(writeMu_);
    if (auto st = flush(); !st) return st;
    return onIo<Status>([&](auto& done) {
      writeTimer_.set(deadline);
      ws_.binary(binary);
      ws_.async_write(asio::const_buffer(data, size), [this, &done](error_code ec, size_t) {
        writeTimer_.set(kNoDeadline);
        if (!ec) return done.set_value(Status{});
        writeFailed(ec, "websocket write", [&done](std::string why) { done.set_value(fail(std::move(why))); });
      });
    });
  }

 private:
  // Runs start(promise) on the io thread and waits for the promise, which
  // the operation's completion handler fulfils.
  template <class T, class Start>
  T onIo(Start start) {
    std::promise<T> done;
    auto result = done.get_future();
    asio::post(ioc_, [&] { start(done); });
    return result.get();
  }

  // All below: io thread only.

  std::string failure(std::string_view what, const error_code& ec, bool expired) const {
    if (expired) return fmt::format("{}: timed out", what);
    if (dropped_) return fmt::format("{}: connection closed", what);
    return fmt::format("{}: {}", what, ec.message());
  }

  // The read deadline passed: the reads in flight and every later one fail.
  void readPassed() {
    if (dropped_) return;
    readExpired_ = true;
    drop();
  }

  // The deadline of the write in flight passed.
  void writePassed() {
    if (dropped_) return;
    writeExpired_ = true;
    drop();
  }

  // Tells report why a write or a ping failed. A frame the reader cannot
  // accept makes Beast fail the connection, and a write in flight then ends
  // "canceled" or reset by the peer: the reader's failure is the cause.
  // While a read is in flight its outcome is awaited; it comes soon on a
  // broken connection, at the latest at the read deadline.
  void writeFailed(const error_code& ec, std::string_view what, std::function<void(std::string)> report) {
    std::string own = failure(what, ec, writeExpired_);
    if (writeExpired_) return report(std::move(own));
    if (readFailure_) return report(*readFailure_);
    if (!reading_ || dropped_) return report(std::move(own));
    stalledWrite_ = [report = std::move(report), own = std::move(own)](const std::optional<std::string>& read) {
      report(read.value_or(own));
    };
  }

  // Writes the front of outgoing_, then the next. After a failure the
  // rest are not written, only counted off.
  void writeQueued() {
    bool failed;
    {
      std::lock_guard q(queueMu_);
      failed = queueError_.has_value();
    }
    if (failed) return queuedDone(outgoing_.size(), {});
    const Queued& m = outgoing_.front();
    writeTimer_.set(m.deadline);
    ws_.binary(true);
    const std::array parts{asio::const_buffer(m.head.data(), m.head.size()),
                           asio::const_buffer(m.body.data(), m.body.size())};
    ws_.async_write(parts, [this](error_code ec, size_t) {
      writeTimer_.set(kNoDeadline);
      if (ec)
        return writeFailed(ec, "websocket write",
                           [this](std::string why) { queuedDone(outgoing_.size(), std::move(why)); });
      queuedDone(1, {});
      if (!outgoing_.empty()) writeQueued();
    });
  }

  // REQUIRES: queueMu_ held.
  bool drained() const { return queued_ <= kQueuedWrites / 2 && queuedBytes_ < kQueuedBytes; }

  void queuedDone(size_t n, std::optional<std::string> error) {
    size_t bytes = 0;
    for (size_t i = 0; i < n; i++) bytes += outgoing_[i].head.size() + outgoing_[i].body.size();
    outgoing_.erase(outgoing_.begin(), outgoing_.begin() + ptrdiff_t(n));
    bool wake;
    {
      std::lock_guard q(queueMu_);
      queued_ -= n;
      queuedBytes_ -= bytes;
      if (error && !queueError_) queueError_ = std::move(error);
      wake = queueError_ || drained();  // what queueBinary and flush wait for
    }
    if (wake) queueMoved_.notify_all();
  }

  // Closes the socket under Beast: operations in flight end with errors,
  // and no close frame is sent. The explicit cancel is for Wine, where
  // closing alone leaves a send that waits for buffer space pending.
  void drop() {
    if (dropped_) return;
    dropped_ = true;
    readTimer_.stop();
    writeTimer_.stop();
    auto& socket = beast::get_lowest_layer(ws_).socket();
    error_code ignored;
    socket.cancel(ignored);
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
  }

  asio::io_context ioc_{1};
  std::shared_ptr<asio::ssl::context> tls_;  // outlives ws_, which uses it
  websocket::stream<Next> ws_;
  DeadlineTimer readTimer_{ioc_, [this] { readPassed(); }};
  DeadlineTimer writeTimer_{ioc_, [this] { writePassed(); }};  // the write in flight's, none between writes
  beast::flat_buffer buf_;           // the message of the read in flight
  std::function<void()> onPong_;
  bool reading_ = false;                        // a read is in flight
  std::optional<std::string> readFailure_;      // how the first failed read failed
  // A failed write waiting for the read's outcome: its failure, or none
  // when the read ended because this side dropped the connection.
  std::function<void(const std::optional<std::string>&)> stalledWrite_;
  bool readExpired_ = false;
  bool writeExpired_ = false;
  bool dropped_ = false;

  struct Queued {
    Bytes head;
    Buffer body;
    Clock::time_point deadline;
  };
  std::deque<Queued> outgoing_;  // io thread only; the front is being written

  std::mutex writeMu_;  // writers take turns; held for a whole write
  std::mutex queueMu_;
  std::condition_variable queueMoved_;     // a queued message written or failed
  size_t queued_ = 0;                      // guarded by queueMu_; handed over, not yet written
  size_t queuedBytes_ = 0;                 // guarded by queueMu_; their heads and bodies
  std::optional<std::string> queueError_;  // guarded by queueMu_; the first failed queued write
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_;
};

using DialResult = std::expected<std::unique_ptr<WebSocket>, DialError>;

std::unexpected<DialError> dialFailed(std::string_view url, std::string_view text, int status = 0) {
  return std::unexpected(DialError{Error{fmt::format("{}: {}", withoutUserInfo(url), text)}, status});
}

// Connect, tunnel, TLS and upgrade on the dialing thread, then hand over.
template <class Next>
DialResult handshake(std::unique_ptr<Connection<Next>> c, std::string_view url, const URL& u, const Route& r,
                     const std::vector<Header>& headers, const WsOptions& o, const Deadline& d) {
  auto& ioc = c->ioc();
  auto& ws = c->ws();
  if (auto st = connect(ioc, beast::get_lowest_layer(ws), u, r, d); !st) return dialFailed(url, st.error().text);
  if constexpr (std::is_same_v<Next, TlsStream>) {
    if (auto st = tlsHandshake(ioc, ws.next_layer(), u, d); !st) return dialFailed(url, st.error().text);
  }
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type res;
  beast::get_lowest_layer(ws).expires_at(d.at);
  error_code ec = run(ioc, [&](auto done) { ws.async_handshake(res, u.authority, u.target, done); });
  // Only a declined upgrade has a status worth reporting; after any other
  // failure res holds whatever was parsed, or its default.
  if (ec == websocket::error::upgrade_declined) {
    const int status = int(res.result_int());
    return dialFailed(url, fmt::format("websocket handshake: HTTP {}", status), status);
  }
  if (ec) return dialFailed(url, stepError("websocket handshake", ec, d));
  c->start(o.maxMessage);
  return c;
}

DialResult dialUnguarded(std::string_view url, const std::vector<Header>& headers, const WsOptions& o) {
  const Deadline d = deadlineIn(o.handshakeLimit);
  auto u = parseURL(url);
  if (!u)
    return std::unexpected(DialError{Error{fmt::format("parse \"{}\": {}", withoutUserInfo(url), u.error().text)}});
  if (u->scheme != "ws" && u->scheme != "wss")
    return std::unexpected(
        DialError{Error{fmt::format("parse \"{}\": unsupported scheme \"{}\"", withoutUserInfo(url), u->scheme)}});
  auto r = route(*u, o.net, true);
  if (!r) return dialFailed(url, r.error().text);
  if (!u->secure()) return handshake(std::make_unique<Connection<beast::tcp_stream>>(), url, *u, *r, headers, o, d);
  auto ctx = tlsContext(o.net);
  if (!ctx) return dialFailed(url, ctx.error().text);
  return handshake(std::make_unique<Connection<TlsStream>>(*ctx), url, *u, *r, headers, o, d);
}

}  // namespace

DialResult dialWebSocket(std::string_view url, const std::vector<Header>& headers, const WsOptions& o) {
  // Beast throws on a header it cannot send (a value beyond its limit) and
  // when memory runs out: that fails this connection, not the program.
  try {
    return dialUnguarded(url, headers, o);
  } catch (const std::exception& e) {
    return dialFailed(url, e.what());
  }
}

std::string wsURL(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string out;
  if (base.starts_with("https://")) {
    out = "wss://" + std::string(base.substr(8));
  } else {
    if (base.starts_with("http://")) base.remove_prefix(7);
    out = "ws://" + std::string(base);
  }
  return out + "/api/companion/stream";
}

}  // namespace companion

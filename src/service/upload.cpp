#include "service/upload.h"

#include <algorithm>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "core/jsondecode.h"
#include "platform/desktop.h"
#include "util/log.h"

namespace companion {
namespace {

using Clock = WebSocket::Clock;
using std::chrono::milliseconds;

struct WelcomeMsg {
  std::string type;
  int64_t device = 0;
  uint64_t next = 0;
};

Status decodeRecord(const nlohmann::json& j, WelcomeMsg& w) {
  return JsonRecord(j).field("type", w.type).field("device", w.device).field("next", w.next).status();
}

struct AckMsg {
  std::string type;
  uint64_t seq = 0;
};

Status decodeRecord(const nlohmann::json& j, AckMsg& a) {
  return JsonRecord(j).field("type", a.type).field("seq", a.seq).status();
}

// A block's message begins with its sequence number.
Bytes blockHead(uint64_t seq) {
  Bytes h(8);
  putLe32(h.data(), uint32_t(seq));
  putLe32(h.data() + 4, uint32_t(seq >> 32));
  return h;
}

}  // namespace

Error errTokenRejected() { return Error{"token rejected", ErrorKind::tokenRejected}; }
Error errAccountNotEnabled() { return Error{"account not enabled", ErrorKind::accountNotEnabled}; }

Backoff backoffAfter(milliseconds backoff, std::chrono::nanoseconds sessionLength, const UploadTiming& t) {
  const milliseconds wait = sessionLength > t.longSession ? t.backoffFirst : backoff;
  return {wait, std::min(wait * 2, t.backoffMax)};
}

// The reader's failure, handed to the send loop. Holds the first error
// only, so the reader never waits for the send loop to take it.
struct Uploader::SessionErrors {
  explicit SessionErrors(Waiter& w) : waiter(w) {}

  void put(Error e) {
    {
      std::lock_guard lk(mu);
      if (!first) first = std::move(e);
    }
    waiter.wake();
  }
  std::optional<Error> take() {
    std::lock_guard lk(mu);
    return first;
  }

  Waiter& waiter;
  std::mutex mu;
  std::optional<Error> first;  // guarded by mu
};

Uploader::Uploader(std::string server, Spool& spool, State& state, TokenStore tokens, Stats& stats,
                   std::function<void()> onAuth, UploadOptions opts)
    : server_(std::move(server)),
      spool_(spool),
      state_(state),
      tokens_(std::move(tokens)),
      stats_(stats),
      onAuth_(std::move(onAuth)),
      opts_(std::move(opts)) {}

void Uploader::setState(const char* state) {
  stats_.setUpload([state](UploadStatus& u) { u.state = state; });
}

void Uploader::wait(milliseconds d) { wake_.waitUntil(Clock::now() + d); }

void Uploader::stop() {
  stopping_.store(true);
  {
    std::lock_guard lk(curMu_);
    if (cur_) cur_->close();
  }
  wake_.post();
}

void Uploader::run() {
  const UploadTiming& t = opts_.timing;
  milliseconds backoff = t.backoffFirst;
  while (!stopping_.load()) {
    // Read again on every pass: a pairing may have stored a token, a
    // logout deleted it.
    const std::string token = tokens_.load();
    if (token.empty()) {
      setState("no token");
      wait(t.noTokenWait);
      continue;
    }
    setState("connecting");
    const auto start = Clock::now();
    Error err = session(token);
    if (stopping_.load()) return;
    if (err.kind == ErrorKind::tokenRejected) {
      logf("upload: token rejected, pairing again");
      tokens_.clear();
      stats_.setUpload([](UploadStatus& u) {
        u.state = "no token";
        u.error = "Anmeldung abgelaufen";
      });
      if (onAuth_) onAuth_();
      continue;  // finds no token and waits for the pairing's wake-up
    }
    if (err.kind == ErrorKind::accountNotEnabled) {
      stats_.setUpload([](UploadStatus& u) {
        u.state = "not allowed";
        u.error.clear();
      });
      wait(t.notAllowedWait);
      continue;  // the back-off stays as it was
    }
    logf("upload: {}", err);
    stats_.setUpload([&err](UploadStatus& u) {
      u.state = "offline";
      u.error = err.text;
    });
    const Backoff b = backoffAfter(backoff, Clock::now() - start, t);
    wait(b.wait);
    backoff = b.next;
  }
}

Error Uploader::session(const std::string& token) {
  const UploadTiming& t = opts_.timing;
  const WsOptions wo{t.handshake, kMaxMessage, opts_.net};
  auto dialed = dialWebSocket(wsURL(server_), {{"Authorization", "Bearer " + token}, {"User-Agent", userAgent()}},
                              wo);
  if (!dialed) {
    if (dialed.error().status == 401) return errTokenRejected();
    if (dialed.error().status == 403) return errAccountNotEnabled();
    return std::move(dialed.error().error);
  }
  WebSocket& ws = **dialed;
  Waiter waiter;
  SessionErrors errors(waiter);
  std::thread reader;
  {
    std::lock_guard lk(curMu_);
    cur_ = &ws;
  }
  if (stopping_.load()) ws.close();
  // However the session ends: drop the connection (no close frame), which
  // ends the reader's read, and only then let the connection go.
  struct ending {
    Uploader& up;
    WebSocket& ws;
    std::thread& reader;
    ~ending() {
      {
        std::lock_guard lk(up.curMu_);
        up.cur_ = nullptr;
      }
      ws.close();
      if (reader.joinable()) reader.join();
    }
  } end{*this, ws, reader};

  const State::Fields st = state_.get();
  const nlohmann::json hello = {{"epoch", st.epoch},
                                {"first", spool_.first()},
                                {"os", platform::osVersion()},
                                {"type", "hello"},
                                {"version", kVersion}};
  if (auto w = ws.writeText(hello.dump(), WebSocket::kNoDeadline); !w) return w.error();

  ws.setReadDeadline(Clock::now() + t.welcome);
  WelcomeMsg welcome;
  auto first = ws.read();
  if (!first || !decodeJSON(first->data, welcome) || welcome.type != "welcome")
    return Error{"no welcome from server"};
  logf("upload: connected as device {}, server wants seq {}", welcome.device, welcome.next);
  if (welcome.next > 1) spool_.ack(welcome.next - 1);
  stats_.setUpload([&welcome](UploadStatus& u) {
    u.state = "connected";
    u.device = welcome.device;
    u.error.clear();
  });
  if (welcome.device != 0 && welcome.device != st.deviceId)
    state_.update([&welcome](State::Fields& f) { f.deviceId = welcome.device; });

  WebSocket* w = &ws;
  const milliseconds readLimit = t.read;
  ws.onPong([w, readLimit] { w->setReadDeadline(Clock::now() + readLimit); });
  ws.setReadDeadline(Clock::now() + t.read);
  reader = std::thread([this, &ws, &errors] { readLoop(ws, errors); });
  return sendLoop(ws, welcome.next > 0 ? welcome.next - 1 : 0, errors);
}

void Uploader::readLoop(WebSocket& ws, SessionErrors& errors) {
  for (;;) {
    auto m = ws.read();
    if (!m) return errors.put(std::move(m.error()));
    AckMsg a;
    if (auto d = decodeJSON(m->data, a); !d) return errors.put(Error{"bad message from server: " + d.error().text});
    ws.setReadDeadline(Clock::now() + opts_.timing.read);
    if (a.type != "ack") continue;
    spool_.ack(a.seq);
    stats_.setUpload([&a](UploadStatus& u) {
      u.lastAck = a.seq;
      u.lastAckAt = wallNow();
    });
  }
}

Error Uploader::sendLoop(WebSocket& ws, uint64_t position, SessionErrors& errors) {
  const UploadTiming& t = opts_.timing;
  Signal& appended = spool_.notify();
  appended.attach(errors.waiter);
  struct detach {
    Signal& s;
    Waiter& w;
    ~detach() { s.detach(w); }
  } detached{appended, errors.waiter};

  // The idle ticker: a tick is due once nextTick has passed; ticks missed
  // while blocks were being sent collapse into one.
  auto nextTick = Clock::now() + t.idleTick;
  for (;;) {
    // A failed reader ends the session: nothing it would have read counts.
    if (auto e = errors.take()) return *e;
    if (auto b = spool_.after(position)) {
      // Queued: the next block is read from the spool while this one is
      // being written.
      const int64_t n = int64_t(b->bytes.size());
      if (auto st = ws.queueBinary(blockHead(b->seq), std::move(b->bytes), Clock::now() + t.write); !st)
        return st.error();
      stats_.setUpload([n](UploadStatus& u) { u.sent += n; });
      position = b->seq;
      continue;
    }
    // Nothing after the position (or the block is unreadable): idle, once
    // every block handed over is written.
    if (auto st = ws.flush(); !st) return st.error();
    // Lock order: the statistics before the spool.
    stats_.setUpload([this](UploadStatus& u) { u.backlog = spool_.backlog(); });
    const auto pollAt = Clock::now() + t.idlePoll;
    for (;;) {
      const uint64_t seen = errors.waiter.count();
      if (auto e = errors.take()) return *e;
      const auto now = Clock::now();
      if (now >= nextTick) {
        while (nextTick <= now) nextTick += t.idleTick;
        if (auto st = ws.ping(now + t.write); !st) return st.error();
        break;
      }
      if (appended.take() || now >= pollAt) break;
      errors.waiter.waitUntil(seen, std::min(pollAt, nextTick));
    }
  }
}

}  // namespace companion

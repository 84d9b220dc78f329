// The upload session: moves the spool's blocks to the service over one
// WebSocket at a time, and lets the spool drop what the service confirms.
//
// Wire protocol, on the stream endpoint (wsURL of the base URL):
//   handshake  "Authorization: Bearer <token>" and the User-Agent; no
//              subprotocol, no extension. 401 and 403 are the two sentinels.
//   -> hello   text {"epoch","first","os","type":"hello","version"}, first thing sent
//   <- welcome {"type":"welcome","device":int64,"next":uint64}, first thing received
//   -> block   binary: sequence number (8 bytes, little-endian), then the block
//   <- ack     {"type":"ack","seq":uint64}: every block up to seq is stored for good
//   -> ping    empty payload, at an idle tick
// Any other JSON document from the service is a sign of life and nothing
// more; a message that is not JSON, or whose "type", "device", "next" or
// "seq" has the wrong type or does not fit, ends the session. There is no
// window: blocks go out as fast as the connection takes them, and no close
// frame is ever sent.
//
// The upload section of the status board is written here only.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "core/protect.h"
#include "core/state.h"
#include "core/stats.h"
#include "service/net.h"
#include "service/websocket.h"
#include "spool/spool.h"
#include "util/error.h"
#include "util/signal.h"

namespace companion {

// The protocol's intervals. The defaults are the ones the live run uses;
// tests shorten them.
struct UploadTiming {
  std::chrono::milliseconds handshake{20'000};        // dial, TLS and upgrade together
  std::chrono::milliseconds welcome{30'000};          // from "hello" written to the welcome read
  std::chrono::milliseconds read{70'000};             // silence after which the session ends
  std::chrono::milliseconds write{60'000};            // one block or ping
  std::chrono::milliseconds idleTick{20'000};         // a ping at the next idle wait
  std::chrono::milliseconds idlePoll{1'000};          // the spool is asked again
  std::chrono::milliseconds noTokenWait{60'000};      // until the token file is read again
  std::chrono::milliseconds notAllowedWait{300'000};  // after a 403
  std::chrono::milliseconds backoffFirst{2'000};      // the first wait after a failed session
  std::chrono::milliseconds backoffMax{60'000};       // the longest one
  std::chrono::milliseconds longSession{60'000};      // a session longer than this starts the series again
};

struct UploadOptions {
  UploadTiming timing;
  NetConfig net;
};

// The session's two sentinel errors, told apart by their kind.
Error errTokenRejected();      // "token rejected": the handshake was answered with 401
Error errAccountNotEnabled();  // "account not enabled": the handshake was answered with 403

// The wait after a session that ended with an ordinary error, and the
// back-off for the failure after that. A session that lasted longer than
// longSession waits backoffFirst; otherwise the current back-off is waited.
// The next back-off is twice the wait, at most backoffMax: with a service
// that refuses at once the waits are 2, 4, 8, 16, 32, 60, 60, ... s.
struct Backoff {
  std::chrono::milliseconds wait;
  std::chrono::milliseconds next;
};
Backoff backoffAfter(std::chrono::milliseconds backoff, std::chrono::nanoseconds sessionLength,
                     const UploadTiming& t);

class Uploader {
 public:
  // onAuth, when set, is called after the service has rejected the token
  // (the token file is deleted by then); it must not block.
  Uploader(std::string server, Spool& spool, State& state, TokenStore tokens, Stats& stats,
           std::function<void()> onAuth, UploadOptions opts = {});
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // The loop: read the token, run a session, wait, again. Runs until stop.
  void run();

  // Ends the loop's current or next wait at once; does not end a running
  // session. Never blocks; a wake-up while one is pending changes nothing.
  void wake() { wake_.post(); }

  // Makes run return: ends the running session and the current wait. The
  // live run never stops its uploader (the process just ends); owners that
  // end before the process does call it before they let the uploader go.
  void stop();

  // One connection, from the handshake to its end; always ends with an
  // error. The connection is dropped without a close frame when it returns.
  Error session(const std::string& token);

 private:
  struct SessionErrors;
  // The send loop of a connected session, from the block after position.
  Error sendLoop(WebSocket& ws, uint64_t position, SessionErrors& errors);
  // The reader of a session: applies acknowledgements until a read fails.
  void readLoop(WebSocket& ws, SessionErrors& errors);
  // Waits for d or a wake-up (or stop).
  void wait(std::chrono::milliseconds d);
  void setState(const char* state);

  const std::string server_;
  Spool& spool_;
  State& state_;
  const TokenStore tokens_;
  Stats& stats_;
  const std::function<void()> onAuth_;
  const UploadOptions opts_;
  Signal wake_;

  std::atomic<bool> stopping_{false};
  std::mutex curMu_;
  WebSocket* cur_ = nullptr;  // guarded by curMu_; the running session's connection
};

}  // namespace companion

// The stream connection to the service: one WebSocket (RFC 6455, client
// side) over TCP or TLS, behind a blocking interface for two threads at
// once: one reader, and writers that take turns. Every operation of the
// connection runs on the connection's own io thread; the blocking calls
// hand their work to it and wait.
//
// Pings from the service are answered underneath, during read. Deadlines
// are absolute steady_clock times: when one passes, the connection is
// closed and the calls in progress fail with a time-out, so a connection
// that timed out is finished. The connection never sends a close frame of
// its own accord: close() just drops it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/net.h"
#include "util/bytes.h"
#include "util/error.h"

namespace companion {

inline constexpr std::chrono::milliseconds kHandshakeLimit{20'000};
inline constexpr size_t kMaxMessage = 1 << 20;
inline constexpr size_t kQueuedWrites = 8;
// A queue holding this many bytes of messages takes no more: kQueuedWrites
// blocks of 64 KiB fit, while of large blocks it holds one or two.
inline constexpr size_t kQueuedBytes = 512 << 10;

struct WsOptions {
  // Connecting, proxy tunnel, TLS and the upgrade together.
  std::chrono::milliseconds handshakeLimit = kHandshakeLimit;
  // A larger data message from the service ends the connection with an error.
  size_t maxMessage = kMaxMessage;
  NetConfig net;
};

struct WsMessage {
  bool binary = false;
  std::string data;
};

struct DialError {
  Error error;
  // The HTTP status with which the service declined the upgrade (401, 403,
  // ...); 0 for every other failure, an unreadable answer included.
  int status = 0;
};

class WebSocket {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

  // REQUIRES: no call is in progress (close() first makes them return).
  virtual ~WebSocket() = default;

  // The next data message. REQUIRES: one reader at a time.
  virtual Result<WsMessage> read() = 0;
  // When reads stop waiting; kNoDeadline (the start) for never. Any thread,
  // the pong callback included.
  virtual void setReadDeadline(Clock::time_point t) = 0;
  // fn runs on the io thread for every pong that arrives; keep it short,
  // and call nothing but setReadDeadline and close from it (the blocking
  // calls would wait for the thread they run on). Later reads see it; it
  // replaces an earlier one.
  virtual void onPong(std::function<void()> fn) = 0;

  // One data message, or a ping with an empty payload. The write must end by
  // `deadline`. Writers take turns; a reader may be waiting meanwhile.
  Status writeText(std::string_view text, Clock::time_point deadline) {
    return write(text.data(), text.size(), false, deadline);
  }
  Status writeBinary(ByteView data, Clock::time_point deadline) {
    return write(data.data(), data.size(), true, deadline);
  }
  virtual Status ping(Clock::time_point deadline) = 0;

  // A binary message, head then body, handed over without waiting for it to
  // be written, so the caller can prepare the next one meanwhile: returns
  // at once unless kQueuedWrites messages, or kQueuedBytes bytes, wait
  // already. Queued messages go
  // out in order, each by its own deadline; after one of them fails, this
  // call, flush and every later write fail with its error. The other writes
  // and ping wait for the queue to empty first.
  virtual Status queueBinary(Bytes head, Buffer body, Clock::time_point deadline) = 0;
  // Waits until every queued message is written; their first failure.
  virtual Status flush() = 0;

  // Drops the connection without a close frame; blocked calls return with
  // an error. Any thread, any number of times.
  virtual void close() = 0;

 protected:
  virtual Status write(const void* data, size_t size, bool binary, Clock::time_point deadline) = 0;
};

using Header = std::pair<std::string, std::string>;

// Connects to a ws:// or wss:// URL (through the proxy the environment
// names, with a CONNECT tunnel) and upgrades with the extra headers. No
// subprotocol and no extension are offered.
std::expected<std::unique_ptr<WebSocket>, DialError> dialWebSocket(std::string_view url,
                                                                   const std::vector<Header>& headers,
                                                                   const WsOptions& opts = {});

// The stream endpoint of a base URL: trailing "/" removed, then "https://"
// becomes "wss://" and anything else "ws://" (a leading "http://" dropped),
// followed by "/api/companion/stream".
std::string wsURL(std::string_view base);

}  // namespace companion

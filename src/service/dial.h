// Internal to the service link's connections (http.cpp, websocket.cpp and
// dial.cpp, the only files that include Boost.Beast): running an
// asynchronous operation to its end on the calling thread, and the
// connection steps both share (TCP, the proxy's CONNECT tunnel, TLS with
// the system's roots, SNI and host-name verification).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "service/net.h"
#include "util/error.h"

namespace companion::dial {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The end of the time a whole exchange may take, and that time for texts.
struct Deadline {
  Clock::time_point at;
  std::chrono::milliseconds limit;
};
Deadline deadlineIn(std::chrono::milliseconds limit);

// Starts an operation with `start(handler)` and runs the io context on this
// thread until the handler has been called. REQUIRES: no other thread runs
// ioc. The handler takes the operation's error code first; any further
// results are ignored (operations that have some capture them themselves).
template <class Start>
error_code run(asio::io_context& ioc, Start&& start) {
  std::optional<error_code> result;
  start([&result](error_code ec, auto&&...) { result = ec; });
  ioc.restart();
  while (!result && ioc.run_one() > 0) {
  }
  return result.value_or(asio::error::operation_aborted);
}

// How a connection reaches its target: directly, or through a proxy, where
// `tunnel` means a CONNECT tunnel (https, ws, wss) and otherwise the proxy
// gets plain requests with absolute URLs (http).
struct Route {
  std::optional<Proxy> proxy;
  bool tunnel = false;
};
Result<Route> route(const URL& target, const NetConfig& net, bool websocket);

// The text of a failed step: "<step>: <reason>", the reason being the time
// limit once the deadline has passed.
std::string stepError(std::string_view step, const error_code& ec, const Deadline& d);

// Connects to the proxy or the target, then opens the tunnel when the route
// asks for one. Every step ends by the deadline.
Status connect(asio::io_context& ioc, beast::tcp_stream& tcp, const URL& target, const Route& r,
               const Deadline& d);

// The TLS client context: the system's roots (OpenSSL's default paths and,
// on Windows, the system store) plus net.caFile. The context without a CA
// file is made once and shared; it is safe to use from any thread.
Result<std::shared_ptr<asio::ssl::context>> tlsContext(const NetConfig& net);

// The TLS handshake over a connected stream: SNI for host names, peer
// verification against the context's roots and the target's host name or
// IP address.
Status tlsHandshake(asio::io_context& ioc, TlsStream& s, const URL& target, const Deadline& d);

}  // namespace companion::dial

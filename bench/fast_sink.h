// A stream endpoint that only keeps up: it accepts one WebSocket at a time
// on 127.0.0.1, reads the hello, welcomes the device with "next" 1, reads
// block messages as fast as they arrive and acknowledges every 16th one
// and the last it has seen before the connection goes quiet. It checks no
// token and stores nothing, so the drain benchmark measures the uploader,
// not the service. (The reference service stays the peer for correctness.)
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace companion::bench {

class FastSink {
 public:
  FastSink() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  // Ends the connection in progress first: the uploader has stopped.
  ~FastSink() {
    stop_ = true;
    boost::system::error_code ignored;
    boost::asio::ip::tcp::socket wake(ioc_);  // ends the accept that waits
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  FastSink(const FastSink&) = delete;
  FastSink& operator=(const FastSink&) = delete;

  // The base URL to give the uploader.
  std::string url() const { return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port()); }

  // CPU time of the sink's thread so far, to tell it apart from the
  // uploader's in the same process.
  double cpuSeconds() {
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  }

 private:
  void serve() {
    namespace websocket = boost::beast::websocket;
    while (!stop_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket s(ioc_);
      acceptor_.accept(s, ec);
      if (ec || stop_) return;
      websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(s));
      ws.read_message_max(2 << 20);
      ws.accept(ec);
      if (ec) continue;
      boost::beast::flat_buffer buf;
      ws.read(buf, ec);  // hello
      if (ec) continue;
      ws.text(true);
      ws.write(boost::asio::buffer(std::string(R"({"type":"welcome","device":1,"next":1})")), ec);
      for (uint64_t n = 0; !ec;) {
        buf.clear();
        ws.read(buf, ec);
        if (ec || !ws.got_binary() || buf.size() < 8) break;
        uint64_t seq = 0;
        const auto* p = static_cast<const uint8_t*>(buf.data().data());
        for (int i = 7; i >= 0; --i) seq = seq << 8 | p[i];
        // Every 16th block, and whenever the sender has nothing more queued
        // in the socket right now, so the last block is always confirmed.
        if (++n % 16 == 0 || ws.next_layer().available(ec) == 0)
          ws.write(boost::asio::buffer(fmt::format(R"({{"type":"ack","seq":{}}})", seq)), ec);
      }
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace companion::bench

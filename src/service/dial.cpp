// The connection steps that HTTP requests and the WebSocket share: the
// route (direct or through a proxy), TCP and the proxy's CONNECT tunnel,
// and TLS with the system's roots, SNI and host-name verification.
#include "service/dial.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/rootcerts.h"

namespace companion {
namespace dial {
namespace http = beast::http;

namespace {

std::string limitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// host:port for a CONNECT request, IPv6 literals in brackets.
std::string hostPort(const URL& u) {
  if (u.host.find(':') == std::string::npos) return fmt::format("{}:{}", u.host, u.port);
  return fmt::format("[{}]:{}", u.host, u.port);
}

Result<std::shared_ptr<asio::ssl::context>> makeTlsContext(const std::string& caFile) {
  try {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* c = ctx->native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(c);
    X509_STORE* store = SSL_CTX_get_cert_store(c);
    for (const Bytes& der : platform::systemRootCertificates()) {
      const unsigned char* p = der.data();
      if (X509* x = d2i_X509(nullptr, &p, long(der.size()))) {
        X509_STORE_add_cert(store, x);
        X509_free(x);
      }
    }
    // Missing default paths, duplicates and unreadable certificates are not
    // errors; they must not linger in this thread's error queue either.
    ERR_clear_error();
    if (!caFile.empty() && SSL_CTX_load_verify_locations(c, caFile.c_str(), nullptr) != 1) {
      ERR_clear_error();
      return fail(fmt::format("tls: cannot load the CA certificates in {}", caFile));
    }
    return ctx;
  } catch (const boost::system::system_error& e) {
    return fail(fmt::format("tls: {}", e.what()));
  }
}

}  // namespace

Deadline deadlineIn(std::chrono::milliseconds limit) { return {Clock::now() + limit, limit}; }

std::string stepError(std::string_view step, const error_code& ec, const Deadline& d) {
  if (ec == beast::error::timeout || Clock::now() >= d.at)
    return fmt::format("{}: time limit of {} exceeded", step, limitText(d.limit));
  return fmt::format("{}: {}", step, ec.message());
}

Result<Route> route(const URL& target, const NetConfig& net, bool websocket) {
  auto proxy = proxyFor(target, net.env);
  if (!proxy) return std::unexpected(proxy.error());
  Route r;
  r.proxy = *proxy;
  r.tunnel = r.proxy && (websocket || target.secure());
  return r;
}

Status connect(asio::io_context& ioc, beast::tcp_stream& tcp, const URL& target, const Route& r,
               const Deadline& d) {
  const std::string& host = r.proxy ? r.proxy->host : target.host;
  const uint16_t port = r.proxy ? r.proxy->port : target.port;

  // The resolver has no deadline of its own: a timer cancels it.
  asio::ip::tcp::resolver resolver(ioc);
  asio::ip::tcp::resolver::results_type endpoints;
  asio::steady_timer timer(ioc, d.at);
  timer.async_wait([&resolver](error_code ec) {
    if (!ec) resolver.cancel();
  });
  error_code ec = run(ioc, [&](auto done) {
    resolver.async_resolve(host, std::to_string(port),
                           [&endpoints, done](error_code ec, asio::ip::tcp::resolver::results_type res) mutable {
                             endpoints = std::move(res);
                             done(ec);
                           });
  });
  timer.cancel();
  ioc.restart();
  ioc.poll();  // runs the cancelled timer's handler while the resolver still exists
  if (ec) return fail(stepError(r.proxy ? "resolve proxy" : "resolve", ec, d));

  tcp.expires_at(d.at);
  ec = run(ioc, [&](auto done) {
    tcp.async_connect(endpoints, [done](error_code ec, const asio::ip::tcp::endpoint&) mutable { done(ec); });
  });
  if (ec) return fail(stepError(r.proxy ? "connect to proxy" : "connect", ec, d));
  if (!r.tunnel) return {};

  http::request<http::empty_body> req{http::verb::connect, hostPort(target), 11};
  req.set(http::field::host, hostPort(target));
  req.set(http::field::user_agent, userAgent());
  if (!r.proxy->authorization.empty()) req.set(http::field::proxy_authorization, r.proxy->authorization);
  ec = run(ioc, [&](auto done) { http::async_write(tcp, req, done); });
  if (ec) return fail(stepError("proxy CONNECT", ec, d));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> res;
  res.skip(true);  // a tunnel's answer has no body; what follows belongs to the target
  ec = run(ioc, [&](auto done) { http::async_read_header(tcp, buf, res, done); });
  if (ec) return fail(stepError("proxy CONNECT", ec, d));
  if (res.get().result_int() / 100 != 2)
    return fail(fmt::format("proxy CONNECT: HTTP {}", res.get().result_int()));
  return {};
}

Result<std::shared_ptr<asio::ssl::context>> tlsContext(const NetConfig& net) {
  if (!net.caFile.empty()) return makeTlsContext(net.caFile);
  static const Result<std::shared_ptr<asio::ssl::context>> shared = makeTlsContext("");
  return shared;
}

Status tlsHandshake(asio::io_context& ioc, TlsStream& s, const URL& target, const Deadline& d) {
  SSL* ssl = s.native_handle();
  error_code ec;
  asio::ip::make_address(target.host, ec);
  const bool isIP = !ec;
  // Server names go out as SNI; IP addresses must not (RFC 6066).
  if (!isIP && SSL_set_tlsext_host_name(ssl, target.host.c_str()) != 1)
    return fail("tls: cannot set the server name");
  X509_VERIFY_PARAM* vp = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = isIP ? X509_VERIFY_PARAM_set1_ip_asc(vp, target.host.c_str())
                      : X509_VERIFY_PARAM_set1_host(vp, target.host.c_str(), target.host.size());
  if (ok != 1) return fail("tls: cannot set the name to verify");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);

  beast::get_lowest_layer(s).expires_at(d.at);
  ec = run(ioc, [&](auto done) { s.async_handshake(asio::ssl::stream_base::client, done); });
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    ERR_clear_error();
    if (verify != X509_V_OK && Clock::now() < d.at)
      return fail(fmt::format("tls handshake: certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    return fail(stepError("tls handshake", ec, d));
  }
  return {};
}

}  // namespace dial

}  // namespace companion

// HTTP exchanges over Boost.Beast, and the connection steps that the
// WebSocket connection shares (dial.h). Every exchange owns a fresh io
// context and runs it on the calling thread, so calls share nothing.
#include "service/http.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/rootcerts.h"
#include "service/dial.h"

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

namespace {

using namespace dial;
namespace http = beast::http;

constexpr int kMaxRedirects = 10;

struct Request {
  http::verb method;
  std::vector<std::pair<http::field, std::string>> headers;
  std::string body;
};

struct Answer {
  int status = 0;
  std::string location;
  Bytes body;
  std::optional<Error> bodyError;  // the body ended early (not by the time limit)
};

// Decides from the status whether the body is read at all.
using WantBody = bool (*)(int status);

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string lowerCase(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// The URL a Location header points to, relative to the current one.
Result<URL> resolveLocation(const URL& base, std::string_view loc) {
  size_t scheme = loc.find("://");
  if (scheme != std::string_view::npos && loc.find_first_of("/?#") > scheme) return parseURL(loc);
  const std::string origin = base.scheme + "://" + base.authority;
  if (loc.starts_with("//")) return parseURL(base.scheme + ":" + std::string(loc));
  if (loc.starts_with('/')) return parseURL(origin + std::string(loc));
  std::string_view path = std::string_view(base.target).substr(0, base.target.find('?'));
  return parseURL(origin + std::string(path.substr(0, path.rfind('/') + 1)) + std::string(loc));
}

template <class Stream>
Result<Answer> exchangeOn(asio::io_context& ioc, Stream& s, const URL& u, const Route& r, const Request& rq,
                          size_t cap, WantBody wantBody, const Deadline& d) {
  // Through a proxy without a tunnel the request names the whole URL.
  const bool absolute = r.proxy && !r.tunnel;
  http::request<http::string_body> req{rq.method, absolute ? u.text() : u.target, 11};
  req.set(http::field::host, u.authority);
  for (const auto& [field, value] : rq.headers) req.set(field, value);
  if (absolute && !r.proxy->authorization.empty())
    req.set(http::field::proxy_authorization, r.proxy->authorization);
  req.body() = rq.body;
  req.prepare_payload();

  beast::get_lowest_layer(s).expires_at(d.at);
  error_code ec = run(ioc, [&](auto done) { http::async_write(s, req, done); });
  if (ec) return fail(stepError("send request", ec, d));

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> p;
  p.body_limit(std::numeric_limits<std::uint64_t>::max());  // the cap below is ours
  ec = run(ioc, [&](auto done) { http::async_read_header(s, buf, p, done); });
  if (ec) return fail(stepError("read answer", ec, d));

  Answer a;
  a.status = int(p.get().result_int());
  if (auto loc = p.get().find(http::field::location); loc != p.get().end()) a.location = std::string(loc->value());
  if ((isRedirect(a.status) && !a.location.empty()) || !wantBody(a.status)) return a;

  if (auto len = p.content_length()) a.body.reserve(size_t(std::min<uint64_t>(*len, cap)));
  std::array<char, 64 * 1024> chunk;
  while (!p.is_done() && a.body.size() < cap) {
    const size_t want = std::min(chunk.size(), cap - a.body.size());
    p.get().body().data = chunk.data();
    p.get().body().size = want;
    ec = run(ioc, [&](auto done) { http::async_read(s, buf, p, done); });
    a.body.insert(a.body.end(), chunk.data(), chunk.data() + (want - p.get().body().size));
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      if (ec == beast::error::timeout || Clock::now() >= d.at) return fail(stepError("read body", ec, d));
      a.bodyError = Error{stepError("read body", ec, d)};
      break;
    }
  }
  return a;
}

Result<Answer> hop(asio::io_context& ioc, const URL& u, const Request& rq, size_t cap, WantBody wantBody,
                   const Deadline& d, const HttpOptions& o) {
  auto r = route(u, o.net, false);
  if (!r) return std::unexpected(r.error());
  if (!u.secure()) {
    beast::tcp_stream s(ioc);
    if (auto st = connect(ioc, s, u, *r, d); !st) return std::unexpected(st.error());
    return exchangeOn(ioc, s, u, *r, rq, cap, wantBody, d);
  }
  auto ctx = tlsContext(o.net);
  if (!ctx) return std::unexpected(ctx.error());
  TlsStream s(ioc, **ctx);
  if (auto st = connect(ioc, beast::get_lowest_layer(s), u, *r, d); !st) return std::unexpected(st.error());
  if (auto st = tlsHandshake(ioc, s, u, d); !st) return std::unexpected(st.error());
  return exchangeOn(ioc, s, u, *r, rq, cap, wantBody, d);
}

// One request and its redirects. Errors name the URL of the hop that failed.
Result<Answer> exchange(std::string_view url, Request rq, size_t cap, WantBody wantBody, const HttpOptions& o) {
  const Deadline d = deadlineIn(o.limit);
  auto parsed = parseURL(url);
  if (!parsed) return fail(fmt::format("parse \"{}\": {}", url, parsed.error().text));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail(fmt::format("parse \"{}\": unsupported scheme \"{}\"", url, parsed->scheme));
  URL u = std::move(*parsed);
  asio::io_context ioc{1};
  for (int redirects = 0;; ++redirects) {
    auto a = hop(ioc, u, rq, cap, wantBody, d, o);
    if (!a) return fail(fmt::format("{}: {}", u.text(), a.error().text));
    if (!isRedirect(a->status) || a->location.empty()) return a;
    if (redirects == kMaxRedirects) return fail(fmt::format("{}: stopped after {} redirects", url, kMaxRedirects));
    auto next = resolveLocation(u, a->location);
    if (!next) return fail(fmt::format("{}: redirect: {}", u.text(), next.error().text));
    if (u.secure() && !next->secure()) return fail(fmt::format("{}: redirect from https to http refused", u.text()));
    if (a->status <= 303 && rq.method != http::verb::get && rq.method != http::verb::head) {
      rq.method = http::verb::get;
      rq.body.clear();
      std::erase_if(rq.headers, [](const auto& h) { return h.first == http::field::content_type; });
    }
    // The token is for the service's host only.
    if (lowerCase(next->host) != lowerCase(u.host) || next->port != u.port)
      std::erase_if(rq.headers, [](const auto& h) { return h.first == http::field::authorization; });
    u = std::move(*next);
  }
}

}  // namespace

Result<std::string> postJSON(std::string_view url, std::string_view token, const nlohmann::json& body,
                             const HttpOptions& opts) {
  Request rq{http::verb::post,
             {{http::field::content_type, "application/json"}, {http::field::user_agent, userAgent()}},
             body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  if (!token.empty()) rq.headers.emplace_back(http::field::authorization, "Bearer " + std::string(token));
  // A body that ends early is used as far as it came.
  auto a = exchange(url, std::move(rq), kAnswerCap, [](int) { return true; }, opts);
  if (!a) return std::unexpected(std::move(a.error()));
  std::string text(a->body.begin(), a->body.end());
  if (a->status < 300) return text;
  std::string_view excerpt = trimmed(std::string_view(text).substr(0, 200));
  return fail(fmt::format("{}: HTTP {} {}", url, a->status, excerpt));
}

Result<Bytes> fetch(std::string_view url, size_t max) { return fetch(url, max, HttpOptions{kDownloadLimit, {}}); }

Result<Bytes> fetch(std::string_view url, size_t max, const HttpOptions& opts) {
  Request rq{http::verb::get, {{http::field::user_agent, userAgent()}, {http::field::cache_control, "no-cache"}}, ""};
  auto a = exchange(url, std::move(rq), max, [](int status) { return status == 200; }, opts);
  if (!a) return std::unexpected(std::move(a.error()));
  if (a->status != 200) return fail(fmt::format("{}: HTTP {}", url, a->status));
  if (a->bodyError) return fail(fmt::format("{}: {}", url, a->bodyError->text));
  return std::move(a->body);
}

}  // namespace companion

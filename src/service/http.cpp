// HTTP exchanges over Boost.Beast. Every exchange owns a fresh io context
// and runs it on the calling thread, so calls share nothing.
#include "service/http.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "service/dial.h"

namespace companion {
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
Result<Answer> follow(std::string_view url, Request rq, size_t cap, WantBody wantBody, const HttpOptions& o) {
  const Deadline d = deadlineIn(o.limit);
  auto parsed = parseURL(url);
  if (!parsed) return fail(fmt::format("parse \"{}\": {}", withoutUserInfo(url), parsed.error().text));
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return fail(fmt::format("parse \"{}\": unsupported scheme \"{}\"", withoutUserInfo(url), parsed->scheme));
  URL u = std::move(*parsed);
  asio::io_context ioc{1};
  for (int redirects = 0;; ++redirects) {
    auto a = hop(ioc, u, rq, cap, wantBody, d, o);
    if (!a) return fail(fmt::format("{}: {}", u.text(), a.error().text), ErrorKind::transient);
    if (!isRedirect(a->status) || a->location.empty()) return a;
    if (redirects == kMaxRedirects)
      return fail(fmt::format("{}: stopped after {} redirects", withoutUserInfo(url), kMaxRedirects));
    auto next = resolveLocation(u, a->location);
    if (!next) return fail(fmt::format("{}: redirect: {}", u.text(), next.error().text));
    if (u.secure() && !next->secure()) return fail(fmt::format("{}: redirect from https to http refused", u.text()));
    if (a->status <= 303 && rq.method != http::verb::get && rq.method != http::verb::head) {
      rq.method = http::verb::get;
      rq.body.clear();
      std::erase_if(rq.headers, [](const auto& h) { return h.first == http::field::content_type; });
    }
    // The token is for the service's host only, and so is a body: the
    // pairing's device code works like a password.
    if (lowerCase(next->host) != lowerCase(u.host) || next->port != u.port) {
      if (!rq.body.empty())
        return fail(fmt::format("{}: redirect to another host refused for a request with a body", u.text()));
      std::erase_if(rq.headers, [](const auto& h) { return h.first == http::field::authorization; });
    }
    u = std::move(*next);
  }
}

Result<Answer> exchange(std::string_view url, Request rq, size_t cap, WantBody wantBody, const HttpOptions& o) {
  // Beast throws on what it cannot send (a header value beyond its limit)
  // and when memory runs out: that ends this request, not the program.
  try {
    return follow(url, std::move(rq), cap, wantBody, o);
  } catch (const std::exception& e) {
    return fail(fmt::format("{}: {}", withoutUserInfo(url), e.what()));
  }
}

// A GET with these headers; the body only of a 200 answer, cut at max.
Result<HttpAnswer> getWith(std::string_view url, std::vector<std::pair<http::field, std::string>> headers,
                           size_t max, const HttpOptions& opts) {
  auto a = exchange(url, Request{http::verb::get, std::move(headers), ""}, max,
                    [](int status) { return status == 200; }, opts);
  if (!a) return std::unexpected(std::move(a.error()));
  if (a->bodyError) return fail(fmt::format("{}: {}", withoutUserInfo(url), a->bodyError->text));
  return HttpAnswer{a->status, std::move(a->body)};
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
  return fail(fmt::format("{}: HTTP {} {}", withoutUserInfo(url), a->status, excerpt),
              a->status >= 500 ? ErrorKind::transient : ErrorKind::other);
}

Result<Bytes> fetch(std::string_view url, size_t max) { return fetch(url, max, HttpOptions{kDownloadLimit, {}}); }

Result<Bytes> fetch(std::string_view url, size_t max, const HttpOptions& opts) {
  auto a = getWith(url, {{http::field::user_agent, userAgent()}, {http::field::cache_control, "no-cache"}}, max, opts);
  if (!a) return std::unexpected(std::move(a.error()));
  if (a->status != 200) return fail(fmt::format("{}: HTTP {}", withoutUserInfo(url), a->status));
  return std::move(a->body);
}

Result<HttpAnswer> get(std::string_view url, size_t max, const HttpOptions& opts) {
  return getWith(url, {{http::field::user_agent, userAgent()}}, max, opts);
}

}  // namespace companion

#include "service/net.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "build_config.h"
#include "platform/desktop.h"

namespace companion {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

uint16_t defaultPort(std::string_view scheme) {
  return scheme == "https" || scheme == "wss" ? 443 : 80;
}

std::optional<uint16_t> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int v = std::stoi(std::string(s));
  if (v < 1 || v > 65535) return std::nullopt;
  return uint16_t(v);
}

// Splits "host", "host:port", "[v6]" or "[v6]:port".
Status splitHostPort(std::string_view hp, std::string& host, std::optional<uint16_t>& port) {
  std::string_view portText;
  bool hasPort = false;
  if (hp.starts_with('[')) {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail("unterminated IPv6 address");
    host = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(fmt::format("unexpected \"{}\" after the address", rest));
      portText = rest.substr(1);
      hasPort = true;
    }
  } else {
    size_t colon = hp.rfind(':');
    if (colon != std::string_view::npos) {
      if (hp.find(':') != colon) return fail("IPv6 addresses must be enclosed in brackets");
      portText = hp.substr(colon + 1);
      hasPort = true;
    }
    host = hp.substr(0, colon);
  }
  if (hasPort) {
    port = parsePort(portText);
    if (!port) return fail(fmt::format("invalid port \"{}\"", portText));
  }
  return {};
}

bool isLoopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  return std::ranges::all_of(host, [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// True when the no_proxy list covers host:port.
bool bypassed(std::string_view list, std::string_view host, uint16_t port) {
  const std::string h = lower(host);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string e = lower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (e.empty()) continue;
    if (e == "*") return true;
    std::string name;
    std::optional<uint16_t> p;
    if (std::ranges::count(e, ':') > 1 && !e.starts_with('[')) {
      name = e;  // a bare IPv6 address
    } else if (!splitHostPort(e, name, p)) {
      continue;  // an entry that does not parse covers nothing
    }
    if (p && *p != port) continue;
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with('.')) {
      if (h.ends_with(name)) return true;
    } else if (h == name || h.ends_with("." + name)) {
      return true;
    }
  }
  return false;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    if (i + 2 < in.size()) n |= uint8_t(in[i + 2]);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += i + 1 < in.size() ? kAlphabet[n >> 6 & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

Result<std::optional<Proxy>> parseProxy(const char* var, std::string_view value) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  std::string text(value);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = parseURL(text);
  if (!u) return fail(fmt::format("{}: cannot parse the proxy address: {}", var, u.error().text));
  if (u->scheme != "http") return fail(fmt::format("{}: unsupported proxy scheme \"{}\"", var, u->scheme));
  if (u->target != "/") return fail(fmt::format("{}: the proxy address has a path", var));
  Proxy p{u->host, u->port, u->authority, ""};
  if (!u->userinfo.empty()) {
    size_t colon = u->userinfo.find(':');
    std::string user = percentDecode(std::string_view(u->userinfo).substr(0, colon));
    std::string pass = colon == std::string::npos ? "" : percentDecode(u->userinfo.substr(colon + 1));
    p.authorization = "Basic " + base64(user + ":" + pass);
  }
  if (p.authority.find(':') == std::string::npos || p.authority.ends_with(']'))
    p.authority += fmt::format(":{}", p.port);
  return p;
}

std::optional<std::string> firstSet(const EnvLookup& env, const char* a, const char* b, const char** which) {
  for (const char* name : {a, b}) {
    if (auto v = env(name)) {
      *which = name;
      return v;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string URL::text() const { return scheme + "://" + authority + target; }

std::string withoutUserInfo(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

Result<URL> parseURL(std::string_view text) {
  if (std::ranges::any_of(text, [](unsigned char c) { return c <= 0x20 || c == 0x7f; }))
    return fail("invalid character in URL");
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("missing scheme");
  URL u;
  u.scheme = lower(text.substr(0, sep));
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "ws" && u.scheme != "wss")
    return fail(fmt::format("unsupported scheme \"{}\"", u.scheme));
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
  }
  std::optional<uint16_t> port;
  if (auto st = splitHostPort(authority, u.host, port); !st) return std::unexpected(st.error());
  if (u.host.empty()) return fail("missing host");
  u.port = port.value_or(defaultPort(u.scheme));
  u.authority = authority;
  rest = rest.substr(0, rest.find('#'));
  u.target = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
  return u;
}

std::optional<std::string> processEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<std::optional<Proxy>> proxyFor(const URL& target, const EnvLookup& env) {
  const char* var = nullptr;
  auto value = target.secure() ? firstSet(env, "https_proxy", "HTTPS_PROXY", &var)
                               : firstSet(env, "http_proxy", "HTTP_PROXY", &var);
  if (!value) return std::nullopt;
  auto proxy = parseProxy(var, *value);
  if (!proxy || !*proxy) return proxy;
  if (isLoopback(lower(target.host))) return std::nullopt;
  const char* noVar = nullptr;
  if (auto list = firstSet(env, "no_proxy", "NO_PROXY", &noVar); list && bypassed(*list, target.host, target.port))
    return std::nullopt;
  return proxy;
}

std::string userAgent() {
  static const std::string ua = fmt::format("VarnholdCompanion/{} ({})", kVersion, platform::osVersion());
  return ua;
}

}  // namespace companion

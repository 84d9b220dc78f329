// What every connection to the service shares: URLs, the proxy taken from
// the environment, whom TLS trusts, and the identity header. Portable and
// free of any network library; the connections themselves are made in
// http.cpp and websocket.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace companion {

// An absolute http, https, ws or wss URL, split for a request.
struct URL {
  std::string scheme;     // lower case
  std::string userinfo;   // as written, still percent-encoded; only proxies use it
  std::string host;       // without the brackets of an IPv6 literal
  uint16_t port = 0;      // the scheme's default when the URL names none
  std::string authority;  // host[:port] as written, for the Host header
  std::string target;     // path and query, at least "/"; the fragment is dropped

  bool secure() const { return scheme == "https" || scheme == "wss"; }
  // scheme://authority/target, without user info.
  std::string text() const;
};

// Fails with the reason when text is not such a URL (also on blanks and
// control characters anywhere in it).
Result<URL> parseURL(std::string_view text);

// url as written, but without the user information of its authority
// ("user:password@"), also when it does not parse: the form in which an
// address goes into an error text or a log line.
std::string withoutUserInfo(std::string_view url);

// Looks up an environment variable; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> processEnv(const char* name);

// An HTTP proxy to go through.
struct Proxy {
  std::string host;
  uint16_t port = 0;
  std::string authority;      // host:port, where the proxy is reached
  std::string authorization;  // "Basic ..." when the variable carries user info, else ""
};

// The proxy for a connection to target: for https and wss targets
// https_proxy (else HTTPS_PROXY), for http and ws targets http_proxy (else
// HTTP_PROXY); none when the variable is unset or empty, when no_proxy (else
// NO_PROXY) covers the host, or for loopback hosts. no_proxy is a comma list
// of "*", host names (which cover their subdomains), ".domains" (subdomains
// only) and IP addresses, each optionally with ":port". A variable that does
// not parse is an error naming the variable, never its value (it may hold a
// password).
Result<std::optional<Proxy>> proxyFor(const URL& target, const EnvLookup& env);

// Where connections find their settings besides the built-in defaults.
struct NetConfig {
  // A PEM file of CA certificates trusted in addition to the system's root
  // certificates; empty: the system's only. Tests use it for their test CA.
  std::string caFile;
  EnvLookup env = processEnv;
};

// "VarnholdCompanion/<version> (<operating-system text>)", sent on every
// request to the service and on every download.
std::string userAgent();

}  // namespace companion

// The two plain HTTP exchanges with the service and with download sites.
// Stateless functions, safe from any number of threads at once: every call
// makes its own connection and runs it on the calling thread. Neither logs,
// retries or shows anything; failures are returned as values, and the token
// travels in the Authorization header only (never in an error text).
//
// Both follow up to 10 redirects (never from https to http; the
// Authorization header only to the same host), use the proxy named by the
// environment (net.h) and verify TLS against the system's roots.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/jsondecode.h"
#include "service/net.h"
#include "util/bytes.h"
#include "util/error.h"

namespace companion {

inline constexpr std::chrono::milliseconds kRequestLimit{30'000};    // postJSONAuth
inline constexpr std::chrono::milliseconds kDownloadLimit{600'000};  // fetch
inline constexpr size_t kAnswerCap = 1 << 20;  // bytes of a JSON answer that are read

struct HttpOptions {
  // Total time for connecting, TLS, redirects and reading the body.
  std::chrono::milliseconds limit = kRequestLimit;
  NetConfig net;
};

// POSTs body as JSON ("Content-Type: application/json"; "Authorization:
// Bearer <token>" only when token is not empty; the User-Agent) and returns
// the answer's body, at most kAnswerCap bytes of it, when the status is
// below 300. Otherwise the error "<url>: HTTP <status> <excerpt>", the
// excerpt being the body's first 200 bytes trimmed of white space. Errors
// of the connection and its exchange, and 5xx answers, are of the kind
// transient: the same request may succeed later.
Result<std::string> postJSON(std::string_view url, std::string_view token, const nlohmann::json& body,
                             const HttpOptions& opts = {});

// postJSON, then the answer decoded into out (see decodeJSON): an empty
// body, one that is not JSON, or one that does not fit out's fields is the
// decoder's error even with a 2xx status.
template <class T>
Status postJSONAuth(std::string_view url, std::string_view token, const nlohmann::json& body, T& out,
                    const HttpOptions& opts = {}) {
  auto answer = postJSON(url, token, body, opts);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return decodeJSON(*answer, out);
}

// GETs url ("User-Agent", "Cache-Control: no-cache", no Authorization) and
// returns the body of a 200 answer, cut without error after max bytes. Any
// other status: "<url>: HTTP <status>", the body unread. A failure while
// reading the body is an error (what was read is dropped).
Result<Bytes> fetch(std::string_view url, size_t max);
Result<Bytes> fetch(std::string_view url, size_t max, const HttpOptions& opts);

// An answer to get: its status and, for 200, the body.
struct HttpAnswer {
  int status = 0;
  Bytes body;
};

// GETs url with the User-Agent as its only extra header and returns the
// status, and for a 200 answer the body cut without error after max bytes
// (other answers' bodies are not read). Fails for transport failures only,
// a failure while reading the body included.
Result<HttpAnswer> get(std::string_view url, size_t max, const HttpOptions& opts = {kDownloadLimit, {}});

}  // namespace companion

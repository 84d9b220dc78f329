// Errors as values. An Error carries the system's own text, word for word;
// its kind tells apart the few errors that callers must recognise by identity.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace companion {

enum class ErrorKind {
  other,
  endOfFile,  // clean end of input where a caller may accept it
  tokenRejected,      // the service refused the device token (HTTP 401)
  accountNotEnabled,  // the service refused the account (HTTP 403)
  transient,          // a request that may succeed when repeated: no connection, a broken exchange, HTTP 5xx
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error{std::move(text), kind});
}

}  // namespace companion

template <>
struct fmt::formatter<companion::Error> : fmt::formatter<std::string_view> {
  auto format(const companion::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};

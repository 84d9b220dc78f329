// Time stamps and their text forms.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace companion {

// Wall-clock instants, shown or stored; nanosecond resolution on every platform.
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

inline Timestamp wallNow() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The wall clock a component reads; tests pass their own.
using WallClock = std::function<Timestamp()>;

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped
// ("2025-03-01T17:04:05.5Z"). The zero instant of an unset time is
// written as "0001-01-01T00:00:00Z" by callers that keep it optional.
std::string rfc3339Nano(Timestamp t);
// The log's stamp: UTC "2025/03/01 17:04:05".
std::string logStamp(Timestamp t);
// RFC 3339 in UTC with whole seconds ("2025-03-01T17:04:05Z").
std::string rfc3339Seconds(Timestamp t);

}  // namespace companion

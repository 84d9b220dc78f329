// The process-wide log: one line per entry, "2025/03/01 17:04:05 message",
// UTC, written whole under the logger's lock. Until setupLog runs (and for
// the whole offline run) entries go to standard error.
//
// The logger's lock is innermost: callers may hold their own locks while
// they log, and the logger calls nothing of the program while it holds it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace companion {

// A byte sink of the logger. Write errors are the sink's to drop.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view bytes) = 0;
};

// Writes the same bytes to each sink in order, ignoring their failures.
class multiWriter : public LogSink {
 public:
  explicit multiWriter(std::vector<std::shared_ptr<LogSink>> sinks) : sinks_(std::move(sinks)) {}
  void write(std::string_view bytes) override;

 private:
  std::vector<std::shared_ptr<LogSink>> sinks_;
};

// Writes one entry; a line feed is added unless the message ends with one.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Points the logger at dir/companion.log (rotated to companion.log.1 when
// larger than 5 MiB), and also at standard error when headless. If the file
// cannot be opened the logger stays on standard error.
void setupLog(const std::filesystem::path& dir, bool headless);

// Replaces the logger's output; for tests. Returns the previous one.
std::shared_ptr<LogSink> swapLogSink(std::shared_ptr<LogSink> sink);

// The last n bytes of dir/companion.log, or all of it, or "" when unreadable.
std::string logTail(const std::filesystem::path& dir, size_t n);

}  // namespace companion

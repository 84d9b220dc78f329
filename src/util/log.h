// The process-wide log: one line per entry, "2025/03/01 17:04:05 message",
// UTC, written whole under the logger's lock. Until the live run points it
// at its file (and for the whole offline run) entries go to standard error.
//
// The logger's lock is innermost: callers may hold their own locks while
// they log, and the logger calls nothing of the program while it holds it.
#pragma once

#include <cstdio>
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

// Writes to a C stream and flushes after each entry. The stream is never
// closed: the process's exit closes it.
class FileLogSink : public LogSink {
 public:
  explicit FileLogSink(std::FILE* f) : f_(f) {}
  void write(std::string_view bytes) override;

 private:
  std::FILE* f_;
};

// Writes the same bytes to each sink in order, ignoring their failures.
class MultiWriter : public LogSink {
 public:
  explicit MultiWriter(std::vector<std::shared_ptr<LogSink>> sinks) : sinks_(std::move(sinks)) {}
  void write(std::string_view bytes) override;

 private:
  std::vector<std::shared_ptr<LogSink>> sinks_;
};

// Writes one entry; a line feed is added unless the message ends with one.
// Control characters inside the message (line breaks, terminal controls)
// are written as escapes such as \n and \x1b, so that every entry is one
// line whatever the texts it quotes hold.
void logLine(std::string_view message);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the logger's output. Returns the previous one.
std::shared_ptr<LogSink> swapLogSink(std::shared_ptr<LogSink> sink);

}  // namespace companion

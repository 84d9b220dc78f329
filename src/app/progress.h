// The offline run's progress line on a terminal: bytes read (of the total
// when the input's size is known), the rate and the time elapsed, redrawn a
// few times a second on standard error and cleared at the end. Log entries
// that reach standard error meanwhile are written above the line, so the
// two never share a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "pipeline/pcapfile.h"
#include "util/error.h"
#include "util/log.h"

namespace companion {

// "read 12.3 of 300.0 MB (4%), 95.1 MB/s, 0:03"; total 0 means unknown.
std::string progressText(uint64_t done, uint64_t total, std::chrono::nanoseconds elapsed);

// Shared by the reading thread (add) and the logger (write); guarded by its
// own lock, taken inside the logger's.
class ProgressLine : public LogSink {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kRedraw = std::chrono::milliseconds(250);

  // total: the input's size in bytes, 0 when unknown.
  ProgressLine(std::FILE* out, uint64_t total, Clock::time_point start = Clock::now());

  // Counts n more bytes read at now; redraws when the line is older than
  // kRedraw, and when these bytes complete the total.
  void add(size_t n, Clock::time_point now = Clock::now());
  // Clears the line for good: later adds draw nothing.
  void finish();
  // A log entry: written on a line of its own, the progress line redrawn below it.
  void write(std::string_view entry) override;

 private:
  void draw(Clock::time_point now);  // REQUIRES: mu_ held
  void clear();                      // REQUIRES: mu_ held

  std::FILE* const out_;
  const uint64_t total_;
  const Clock::time_point start_;
  std::mutex mu_;
  uint64_t done_ = 0;           // guarded by mu_
  size_t shown_ = 0;            // guarded by mu_: length of the line on screen, 0 when none
  Clock::time_point drawn_{};   // guarded by mu_
  Clock::time_point seen_{};    // guarded by mu_: when done_ last grew
  bool finished_ = false;       // guarded by mu_
};

// Hands out what src reads and counts it on a progress line.
class CountingReader : public ByteReader {
 public:
  CountingReader(ByteReader& src, ProgressLine& line) : src_(src), line_(line) {}
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  ByteReader& src_;
  ProgressLine& line_;
};

}  // namespace companion

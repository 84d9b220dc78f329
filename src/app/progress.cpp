/*
 * Formats reading progress and keeps it on one terminal line, redrawn in place with carriage
 * returns. Byte counts flow from CountingReader into add, which limits how often draw runs; write
 * takes the line down, prints a log entry and puts the line back. shown_ ties these together: draw
 * pads to it, and clear blanks that many columns and zeroes it.
 */
#include "app/progress.h"

#include <algorithm>

#include <fmt/format.h>

namespace companion {

std::string progressText(uint64_t done, uint64_t total, std::chrono::nanoseconds elapsed) {
  const double mb = double(done) / 1e6;
  const double secs = std::chrono::duration<double>(elapsed).count();
  std::string s = total ? fmt::format("read {:.1f} of {:.1f} MB ({}%)", mb, double(total) / 1e6,
                                      std::min<uint64_t>(done * 100 / total, 100))
                        : fmt::format("read {:.1f} MB", mb);
  // With no time elapsed the rate is left out, since dividing by zero would print inf or nan.
  if (secs > 0) s += fmt::format(", {:.1f} MB/s", mb / secs);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  s += fmt::format(", {}:{:02}", whole / 60, whole % 60);
  return s;
}

ProgressLine::ProgressLine(std::FILE* out, uint64_t total, Clock::time_point start)
    : out_(out), total_(total), start_(start) {}

void ProgressLine::add(size_t n, Clock::time_point now) {
  std::lock_guard lk(mu_);
  done_ += n;
  seen_ = now;
  // The read that completes a known size is shown at once: the line ends
  // on the whole count, not on what was read a moment before.
  const bool completes = total_ > 0 && done_ >= total_ && done_ - n < total_;
  if (!finished_ && (shown_ == 0 || completes || now - drawn_ >= kRedraw)) draw(now);
}

void ProgressLine::finish() {
  std::lock_guard lk(mu_);
  clear();
  finished_ = true;
}

void ProgressLine::write(std::string_view entry) {
  std::lock_guard lk(mu_);
  const bool showing = shown_ > 0;
  clear();
  std::fwrite(entry.data(), 1, entry.size(), out_);
  // Drawn as of the last read, so idle time since then does not lower the rate: 2 MB read by 100
  // ms still shows 20.0 MB/s.
  if (showing) draw(seen_);
  std::fflush(out_);
}

void ProgressLine::draw(Clock::time_point now) {
  const std::string text = progressText(done_, total_, now - start_);
  // Blanks over the rest of a longer line drawn before.
  const std::string line = fmt::format("\r{:<{}}", text, shown_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  // Never shrinks here: after a shorter text the padding still fills the old width, and clear must
  // cover it.
  shown_ = std::max(shown_, text.size());
  drawn_ = now;
}

void ProgressLine::clear() {
  if (shown_ == 0) return;
  std::string blank(shown_ + 2, ' ');
  blank.front() = blank.back() = '\r';
  std::fwrite(blank.data(), 1, blank.size(), out_);
  std::fflush(out_);
  shown_ = 0;
}

Result<size_t> CountingReader::read(std::span<uint8_t> out) {
  auto n = src_.read(out);
  if (n) line_.add(*n);
  return n;
}

}  // namespace companion

// Points the process's logger at memory for the life of the object, and
// gives back the old output at its end. Safe to read while other threads log.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace companion::test {

class CaptureLog {
 public:
  CaptureLog() : old_(swapLogSink(sink_)) {}
  ~CaptureLog() { swapLogSink(old_); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::string text() const { return sink_->text(); }
  bool has(std::string_view s) const { return text().find(s) != std::string::npos; }
  // Each entry's message, without its time stamp and line feed.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    const std::string all = text();
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      if (end == std::string::npos) end = all.size();
      // Entries begin with "YYYY/MM/DD HH:MM:SS ".
      out.push_back(all.substr(std::min(at + 20, end), end - std::min(at + 20, end)));
      at = end + 1;
    }
    return out;
  }

 private:
  struct Sink : LogSink {
    void write(std::string_view bytes) override {
      std::lock_guard lk(mu);
      all.append(bytes);
    }
    std::string text() {
      std::lock_guard lk(mu);
      return all;
    }
    std::mutex mu;
    std::string all;  // guarded by mu
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::shared_ptr<LogSink> old_;
};

}  // namespace companion::test

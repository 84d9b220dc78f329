// Points the process's logger at memory for the life of the object, and
// gives back the old output at its end. Safe to read while other threads log.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/log.h"

namespace companion::test {

class CaptureLog {
 public:
  CaptureLog() : old_(swapLogSink(sink_)) {}
  ~CaptureLog() { swapLogSink(old_); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  std::string text() const { return sink_->text(); }
  bool has(std::string_view s) const { return text().find(s) != std::string::npos; }

 private:
  struct sink : LogSink {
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
  std::shared_ptr<sink> sink_ = std::make_shared<sink>();
  std::shared_ptr<LogSink> old_;
};

}  // namespace companion::test

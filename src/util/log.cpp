#include "util/log.h"

#include <mutex>

#include "util/timeutil.h"

namespace companion {
namespace {

struct Logger {
  std::mutex mu;
  std::shared_ptr<LogSink> out = std::make_shared<FileLogSink>(stderr);  // guarded by mu
};

Logger& logger() {
  static Logger* l = new Logger;  // never destroyed: threads may log during exit
  return *l;
}

}  // namespace

void FileLogSink::write(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), f_);
  std::fflush(f_);
}

void MultiWriter::write(std::string_view bytes) {
  for (auto& s : sinks_) s->write(bytes);
}

void logLine(std::string_view message) {
  std::string entry = logStamp(wallNow());
  entry += ' ';
  entry += message;
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  Logger& l = logger();
  std::lock_guard lk(l.mu);
  l.out->write(entry);
}

std::shared_ptr<LogSink> swapLogSink(std::shared_ptr<LogSink> sink) {
  Logger& l = logger();
  std::lock_guard lk(l.mu);
  std::swap(l.out, sink);
  return sink;
}

}  // namespace companion

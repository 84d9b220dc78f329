#include "app/log.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "platform/platform.h"
#include "util/timeutil.h"

namespace companion {
namespace {

class FileSink : public LogSink {
 public:
  explicit FileSink(std::FILE* f) : f_(f) {}
  void write(std::string_view bytes) override {
    std::fwrite(bytes.data(), 1, bytes.size(), f_);
    std::fflush(f_);
  }

 private:
  std::FILE* f_;  // never closed: the process's exit closes it
};

struct Logger {
  std::mutex mu;
  std::shared_ptr<LogSink> out = std::make_shared<FileSink>(stderr);  // guarded by mu
};

Logger& logger() {
  static Logger* l = new Logger;  // never destroyed: threads may log during exit
  return *l;
}

constexpr std::uintmax_t kRotateAbove = 5 * 1024 * 1024;

}  // namespace

void multiWriter::write(std::string_view bytes) {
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

void setupLog(const std::filesystem::path& dir, bool headless) {
  const auto path = dir / "companion.log";
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kRotateAbove) {
    std::filesystem::path old = path;
    old += ".1";
    std::filesystem::rename(path, old, ec);  // on failure the big file is appended to
  }
  std::FILE* f = platform::openAppendPrivate(path);
  if (!f) return;
  std::shared_ptr<LogSink> file = std::make_shared<FileSink>(f);
  if (headless) file = std::make_shared<multiWriter>(std::vector<std::shared_ptr<LogSink>>{
                    file, std::make_shared<FileSink>(stderr)});
  swapLogSink(std::move(file));
}

std::string logTail(const std::filesystem::path& dir, size_t n) {
  std::ifstream in(dir / "companion.log", std::ios::binary);
  if (!in) return {};
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return all.size() > n ? all.substr(all.size() - n) : all;
}

}  // namespace companion

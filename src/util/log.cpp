#include "util/log.h"

#include <cstdint>
#include <mutex>

#include <fmt/format.h>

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

// Messages quote texts from the service and the network. A line break in
// one would start a forged entry, and terminal controls would act on
// whoever reads the log: control characters (C0, DEL and the C1 range in
// UTF-8) are written as escapes, everything else as it is.
void appendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = uint8_t(s[i]);
    if (c == 0xc2 && i + 1 < s.size() && uint8_t(s[i + 1]) >= 0x80 && uint8_t(s[i + 1]) <= 0x9f) {
      out += fmt::format("\\u{:04x}", uint8_t(s[++i]));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += char(c);
    }
  }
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
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string entry = logStamp(wallNow());
  entry += ' ';
  appendEscaped(entry, message);
  entry += '\n';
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

#include "app/logfile.h"

#include <system_error>

#include "platform/files.h"
#include "platform/platform.h"
#include "util/log.h"

namespace companion {
namespace {

constexpr std::uintmax_t kRotateAbove = 5 * 1024 * 1024;

}  // namespace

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
  std::shared_ptr<LogSink> file = std::make_shared<FileLogSink>(f);
  if (headless) file = std::make_shared<MultiWriter>(std::vector<std::shared_ptr<LogSink>>{
                    file, std::make_shared<FileLogSink>(stderr)});
  swapLogSink(std::move(file));
}

std::string logTail(const std::filesystem::path& dir, size_t n) {
  auto all = platform::readFile(dir / "companion.log");
  if (!all) return {};
  const size_t from = all->size() > n ? all->size() - n : 0;
  return std::string(all->begin() + from, all->end());
}

}  // namespace companion

#include "platform/files.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/io.h"

namespace companion::platform {

Result<Bytes> readFile(const std::filesystem::path& path, size_t max) {
  const int fd = openReadOnly(path);
  if (fd < 0) {
    const int err = errno;
    return fail(fmt::format("open {}: {}", utf8Text(path), std::generic_category().message(err)));
  }
  Bytes all;
  uint8_t buf[64 * 1024];
  for (;;) {
    const ptrdiff_t n = readSome(fd, buf);
    if (n == 0) break;
    if (n < 0) {
      const int err = errno;
      closeFd(fd);
      return fail(fmt::format("read {}: {}", utf8Text(path), std::generic_category().message(err)));
    }
    all.insert(all.end(), buf, buf + n);
    if (all.size() > max) {
      closeFd(fd);
      return fail(fmt::format("read {}: more than {} bytes", utf8Text(path), max));
    }
  }
  closeFd(fd);
  return all;
}

}  // namespace companion::platform

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"

namespace companion::platform {

std::FILE* openAppendPrivate(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

}  // namespace companion::platform

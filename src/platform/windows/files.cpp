#include <cstdio>

#include "platform/platform.h"

namespace companion::platform {

std::FILE* openAppendPrivate(const std::filesystem::path& path) {
  // Files in the per-user application data folder inherit its access list.
  return ::_wfopen(path.c_str(), L"ab");
}

}  // namespace companion::platform

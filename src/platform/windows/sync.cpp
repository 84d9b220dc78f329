#include <io.h>
#include <windows.h>

#include <system_error>

#include "platform/platform.h"

namespace companion::platform {

Status syncFile(std::FILE* f) {
  auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f)));
  if (h == INVALID_HANDLE_VALUE || !::FlushFileBuffers(h))
    return fail(std::system_category().message(int(::GetLastError())));
  return {};
}

// NTFS records a new directory entry in its metadata journal, which
// flushing the new file itself commits: nothing more to do here.
Status syncDir(const std::filesystem::path&) { return {}; }

}  // namespace companion::platform

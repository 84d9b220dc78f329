#include "platform/windows/syserror.h"

#include <fmt/format.h>

#include "platform/windows/utf16.h"

namespace companion::platform {

std::string systemErrorText(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || !buf) return fmt::format("error {}", err);
  while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' ')) --n;
  std::string text = fromWide(std::wstring_view(buf, n));
  ::LocalFree(buf);
  return text;
}

}  // namespace companion::platform

#include "platform/io.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/windows/utf16.h"

namespace companion::platform {

int openReadOnly(const std::filesystem::path& path) {
  return ::_wopen(path.c_str(), _O_RDONLY | _O_BINARY);
}

void closeFd(int fd) { ::_close(fd); }

ptrdiff_t readSome(int fd, std::span<uint8_t> out) {
  return ::_read(fd, out.data(), unsigned(std::min<size_t>(out.size(), INT_MAX)));
}

ptrdiff_t readAt(int fd, int64_t off, std::span<uint8_t> out) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) return -1;  // errno set to EBADF
  size_t got = 0;
  while (got < out.size()) {
    OVERLAPPED at{};
    const uint64_t pos = uint64_t(off) + got;
    at.Offset = DWORD(pos);
    at.OffsetHigh = DWORD(pos >> 32);
    DWORD n = 0;
    const DWORD want = DWORD(std::min<size_t>(out.size() - got, 1u << 30));
    if (!ReadFile(h, out.data() + got, want, &n, &at)) {
      if (GetLastError() == ERROR_HANDLE_EOF) break;
      errno = EIO;
      return -1;
    }
    if (n == 0) break;
    got += n;
  }
  return ptrdiff_t(got);
}

int64_t fileSize(int fd) { return ::_filelengthi64(fd); }

std::FILE* createTruncate(const std::filesystem::path& path) {
  return ::_wfopen(path.c_str(), L"w+b");
}

namespace {
std::optional<FileId> idOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION i;
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &i)) return std::nullopt;
  return FileId{i.dwVolumeSerialNumber, uint64_t(i.nFileIndexHigh) << 32 | i.nFileIndexLow};
}
}  // namespace

std::optional<FileId> fileId(const std::filesystem::path& path) {
  // No access asked: only the file's identity is read. Directories open
  // only with backup semantics.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  auto id = idOf(h);
  CloseHandle(h);
  return id;
}

std::optional<FileId> stdinFileId() {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(kStdinFd));
  if (GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
  return idOf(h);
}

bool isTerminal(std::FILE* f) { return _isatty(_fileno(f)) != 0; }

std::vector<std::string> commandLineArgs(int argc, char** argv) {
  // argv is in the ANSI code page, which cannot hold every file name: the
  // wide command line can.
  int n = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wargv) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> args;
  for (int i = 1; i < n; i++) args.push_back(fromWide(wargv[i]));
  ::LocalFree(wargv);
  return args;
}

}  // namespace companion::platform

// Protection on Windows: the Data Protection API for the current user, no
// extra entropy, never any user interface; and the atomic file write.

#include <windows.h>
#include <dpapi.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/protect.h"
#include "platform/windows/syserror.h"
#include "platform/windows/utf16.h"

namespace companion {

namespace {

namespace fs = std::filesystem;

std::string pathText(const fs::path& p) { return platform::fromWide(p.native()); }

// "what path: system text" for the calling thread's last error.
std::string lastError(std::string_view what, const fs::path& p) {
  DWORD err = ::GetLastError();
  return fmt::format("{} {}: {}", what, pathText(p), platform::systemErrorText(err));
}

// Runs one of the two DPAPI calls and copies its output into our own buffer.
template <class Call>
Result<Bytes> dpapi(const char* name, ByteView in, Call call) {
  DATA_BLOB inBlob{DWORD(in.size()), const_cast<BYTE*>(in.data())};
  DATA_BLOB outBlob{};
  if (!call(&inBlob, &outBlob)) {
    DWORD err = ::GetLastError();
    return fail(fmt::format("{}: {}", name, platform::systemErrorText(err)));
  }
  Bytes out(outBlob.pbData, outBlob.pbData + outBlob.cbData);
  ::LocalFree(outBlob.pbData);
  return out;
}

}  // namespace

namespace platform {

Result<Bytes> protectBlob(ByteView plain) {
  return dpapi("CryptProtectData", plain, [](DATA_BLOB* in, DATA_BLOB* out) {
    return ::CryptProtectData(in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                              out);
  });
}

Result<Bytes> unprotectBlob(ByteView blob) {
  return dpapi("CryptUnprotectData", blob, [](DATA_BLOB* in, DATA_BLOB* out) {
    return ::CryptUnprotectData(in, nullptr, nullptr, nullptr, nullptr,
                                CRYPTPROTECT_UI_FORBIDDEN, out);
  });
}

}  // namespace platform

Status platform::writeFileAtomic(const fs::path& path, ByteView bytes, fs::perms mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  // Whatever is at the temporary name goes first (a link as a link), and
  // the file is then made afresh, so that it can neither follow a link nor
  // reuse another file. Windows knows no mode bits: owner-writable means
  // "not read-only", and a read-only leftover refuses to be deleted.
  DWORD old = ::GetFileAttributesW(tmp.c_str());
  if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_READONLY) &&
      !(old & FILE_ATTRIBUTE_DIRECTORY))
    ::SetFileAttributesW(tmp.c_str(), old & ~DWORD(FILE_ATTRIBUTE_READONLY));
  if (old != INVALID_FILE_ATTRIBUTES && !(old & FILE_ATTRIBUTE_DIRECTORY) && !::DeleteFileW(tmp.c_str()))
    return fail(lastError("remove", tmp));
  const bool readOnly = (mode & fs::perms::owner_write) == fs::perms::none;
  HANDLE h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           (readOnly ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL) | FILE_FLAG_OPEN_REPARSE_POINT,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", tmp));

  auto closeWith = [&](std::string err) -> Status {
    ::CloseHandle(h);
    return fail(std::move(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD chunk = DWORD(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) return closeWith(lastError("write", tmp));
    if (n == 0) return closeWith(fmt::format("write {}: nothing written", pathText(tmp)));
    done += n;
  }
  // Flushed before the rename: after a power loss the target holds either
  // the old content or the complete new one, never an empty file.
  if (!::FlushFileBuffers(h)) return closeWith(lastError("flush", tmp));
  if (!::CloseHandle(h)) return fail(lastError("close", tmp));

  if (!::MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = ::GetLastError();
    return fail(fmt::format("rename {} {}: {}", pathText(tmp), pathText(path), platform::systemErrorText(err)));
  }
  return {};
}

}  // namespace companion

// The desktop helpers on Windows: the local application data folder, a
// named mutex for the single instance, the Run key, RtlGetVersion, GetComputerNameExW,
// MessageBoxW and ShellExecuteW.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "platform/windows/utf16.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kRunValue[] = L"Varnhold Companion";

fs::path envPath(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? fs::path(v) : fs::path();
}

// The stored text of a registry string, without its terminating zero when
// it has one; false when the bytes cannot be UTF-16.
bool registryText(const std::vector<BYTE>& data, std::wstring& text) {
  if (data.size() % sizeof(wchar_t) != 0) return false;
  text.assign(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  return true;
}

// True when the Run value is a string (expanded or not) whose stored text
// is exactly want.
bool runValueIs(HKEY key, const std::wstring& want) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, kRunValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return false;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
  std::vector<BYTE> data(size);
  if (RegQueryValueExW(key, kRunValue, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return false;
  data.resize(size);
  std::wstring text;
  return registryText(data, text) && text == want;
}

}  // namespace

fs::path dataDir() {
  fs::path base = envPath(L"LOCALAPPDATA");
  if (base.empty()) base = envPath(L"AppData");
  return base / "Varnhold" / "Companion";
}

// p with its links resolved, as the file system names the file it opens;
// p itself when that cannot be found out.
static fs::path finalPath(const fs::path& p) {
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return p;
  std::wstring buf(MAX_PATH, L'\0');
  const DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), flags);
  if (n >= buf.size()) {
    buf.resize(n);
    n = GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), flags);
  }
  CloseHandle(h);
  if (n == 0 || n >= buf.size()) return p;
  buf.resize(n);
  // The answer comes in the long form: \\?\C:\... or \\?\UNC\server\share\...
  if (buf.starts_with(L"\\\\?\\UNC\\")) return fs::path(L"\\\\" + buf.substr(8));
  if (buf.starts_with(L"\\\\?\\") && buf.size() > 6 && buf[5] == L':') return fs::path(buf.substr(4));
  return p;
}

fs::path exePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return {};
    if (n < buf.size()) return finalPath(fs::path(buf.substr(0, n)));
    buf.resize(buf.size() * 2);  // truncated: try a larger buffer
  }
}

fs::path handoffDir(const fs::path& dataDir) {
  // GetTempPath2W gives SYSTEM its own folder; older systems (and Wine)
  // lack it and have GetTempPathW only.
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const auto temp2 = reinterpret_cast<TempPathFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = temp2 ? temp2(MAX_PATH + 1, buf) : GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return dataDir;
  return fs::path(std::wstring(buf, n));
}

InstanceLock tryInstanceLock() {
  // Not inheritable (no security attributes), so programs started by this
  // one do not keep the lock alive.
  HANDLE h = CreateMutexW(nullptr, FALSE, L"Local\\VarnholdCompanion");
  const DWORD err = GetLastError();
  if (h && err == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return {false, "", [] {}};
  }
  // Access denied: the mutex exists, made by a process we may not open.
  if (!h && err == ERROR_ACCESS_DENIED) return {false, "", [] {}};
  if (!h) return {false, fmt::format("CreateMutexW: {}", std::system_category().message(int(err))), [] {}};
  auto held = std::make_shared<std::atomic<HANDLE>>(h);
  return {true, "", [held] {
            HANDLE x = held->exchange(nullptr);
            if (x) CloseHandle(x);
          }};
}

void ensureAutostart(const fs::path& program) {
  if (program.empty()) return;
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kRunKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  const std::wstring want = L"\"" + program.wstring() + L"\" --autostart";
  if (!runValueIs(key, want))
    RegSetValueExW(key, kRunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(want.c_str()),
                   DWORD((want.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
}

std::string osVersion() {
  // RtlGetVersion reports the true version, unlike GetVersionExW, which
  // answers according to the program's manifest.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  static const auto get = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  static_assert(sizeof(OSVERSIONINFOEXW) == 284);
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!get || get(&v) != 0) v = OSVERSIONINFOEXW{};
  return fmt::format("Windows {}.{}.{}", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
}

std::string hostName() {
  wchar_t name[256];
  DWORD size = DWORD(std::size(name));
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name, &size)) return "";
  return fromWide(std::wstring_view(name, size));
}

void msgBox(const std::string& title, const std::string& text, bool warning) {
  const auto t = toWide(title);
  const auto body = toWide(text);
  const UINT style = MB_OK | MB_SETFOREGROUND | (warning ? MB_ICONWARNING : MB_ICONINFORMATION);
  // No title gives the system's default one.
  MessageBoxW(nullptr, body ? body->c_str() : L"", t ? t->c_str() : nullptr, style);
}

Status openURL(std::string_view url) {
  if (!isWebAddress(url)) return fail("not a web address: only http and https are opened");
  // isWebAddress admits no zero character, so the conversion succeeds.
  const auto wide = toWide(url);
  ShellExecuteW(nullptr, L"open", wide->c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  return {};
}

}  // namespace companion::platform

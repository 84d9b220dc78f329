// The driver installer's platform steps: the user's temporary directory,
// the Authenticode check (wintrust.dll, loaded from the system directory
// on first use) and the elevated start.
#include <windows.h>
#include <shellapi.h>
#include <wintrust.h>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "platform/installer.h"
#include "platform/windows/syserror.h"
#include "platform/windows/utf16.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

// WINTRUST_ACTION_GENERIC_VERIFY_V2: Authenticode, the chain to a trusted root.
const GUID kGenericVerifyV2 = {0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

using WinVerifyTrustFn = LONG(WINAPI*)(HWND, GUID*, LPVOID);

WinVerifyTrustFn winVerifyTrust() {
  static const WinVerifyTrustFn fn = [] {
    HMODULE lib = LoadLibraryExW(L"wintrust.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return lib ? reinterpret_cast<WinVerifyTrustFn>(reinterpret_cast<void*>(GetProcAddress(lib, "WinVerifyTrust")))
               : nullptr;
  }();
  return fn;
}

fs::path userTempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH) return fs::path(L".");
  return fs::path(std::wstring(buf, n));
}

Status verifySignature(const fs::path& file) {
  const auto fn = winVerifyTrust();
  if (!fn) return fail("Signaturprüfung nicht verfügbar: wintrust.dll fehlt");
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = file.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  GUID action = kGenericVerifyV2;
  const LONG result = fn(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  fn(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (result == 0) return {};
  return fail(fmt::format("{}: {} (0x{:08X})", fromWide(file.filename().native()),
                          systemErrorText(DWORD(result)), uint32_t(result)));
}

Status startElevated(const fs::path& file) {
  const auto r = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"runas", file.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (r > 32) return {};
  const DWORD err = GetLastError();
  return fail(systemErrorText(err != 0 ? err : DWORD(r)));
}

}  // namespace

Result<InstallerSteps> installerSteps() {
  return InstallerSteps{userTempDir(), verifySignature, startElevated, openURL};
}

}  // namespace companion::platform

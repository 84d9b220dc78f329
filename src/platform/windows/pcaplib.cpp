// The capture library on Windows: Npcap's wpcap.dll from the system
// directory's Npcap folder, searched there and in the system directory only.
#include "platform/pcaplib.h"  // first: libpcap's header brings winsock2.h before windows.h

#include <windows.h>

#include <mutex>
#include <string>

namespace companion::platform {
namespace {

void* symbol(void* module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module), name));
}

HMODULE openWpcap() {
  char sys[MAX_PATH];
  const UINT n = GetSystemDirectoryA(sys, MAX_PATH);
  if (n > 0 && n < MAX_PATH) SetDllDirectoryA((std::string(sys, n) + "\\Npcap").c_str());
  // Without AddDllDirectory the search flags are unknown to the loader.
  const bool searchFlags =
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "AddDllDirectory") != nullptr;
  if (searchFlags)
    return LoadLibraryExW(L"wpcap.dll", nullptr,
                          LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32);
  return LoadLibraryW(L"wpcap.dll");
}

}  // namespace

const PcapLib* loadPcapLib() {
  static std::mutex mu;
  static PcapLib lib;
  static bool loaded = false;  // guarded by mu; never reset
  std::lock_guard lk(mu);
  if (loaded) return &lib;
  HMODULE module = openWpcap();
  if (!module) return nullptr;
  if (!resolvePcapLib(lib, symbol, module)) {
    FreeLibrary(module);
    return nullptr;
  }
  loaded = true;
  return &lib;
}

// The installer grants what capturing needs; nothing is left to the user.
std::string capturePermissionHint() { return {}; }

}  // namespace companion::platform

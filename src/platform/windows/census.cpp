// The census from the Tool Help process snapshot and the IP Helper's TCP
// table. iphlpapi.dll is loaded from the system directory when the table
// is first asked for, not at program start.
#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>

#include "platform/census.h"
#include "platform/windows/utf16.h"

namespace companion::platform {
namespace {

// The record size the snapshot walk is told (x64 PROCESSENTRY32W).
constexpr DWORD kProcessEntrySize = 568;
static_assert(sizeof(PROCESSENTRY32W) == kProcessEntrySize);

constexpr ULONG kAfInet = 2;                 // IPv4
constexpr int kTcpTableOwnerPidAll = 5;      // every connection, with its owning process id
constexpr DWORD kRoomForNewConnections = 1024;

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID table, PDWORD size, BOOL sorted, ULONG family,
                                             int tableClass, ULONG reserved);

GetExtendedTcpTableFn getExtendedTcpTable() {
  static const GetExtendedTcpTableFn fn = [] {
    HMODULE lib = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return lib ? reinterpret_cast<GetExtendedTcpTableFn>(
                     reinterpret_cast<void*>(GetProcAddress(lib, "GetExtendedTcpTable")))
               : nullptr;
  }();
  return fn;
}

}  // namespace

std::map<uint32_t, std::string> processNames() {
  std::map<uint32_t, std::string> names;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return names;
  PROCESSENTRY32W entry{};
  entry.dwSize = kProcessEntrySize;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    const size_t len = wcsnlen(entry.szExeFile, MAX_PATH);
    names[entry.th32ProcessID] = fromWide(std::wstring_view(entry.szExeFile, len));
  }
  CloseHandle(snap);
  return names;
}

Bytes tcpTableOwnerPid() {
  const auto fn = getExtendedTcpTable();
  if (!fn) return {};
  DWORD size = 0;
  fn(nullptr, &size, FALSE, kAfInet, kTcpTableOwnerPidAll, 0);  // only the size it needs
  // On a busy machine more connections than the room allows can open
  // between the two calls: ask again with the size the table needs now.
  for (int attempt = 0; attempt < 4 && size != 0; ++attempt) {
    Bytes table(size_t(size) + kRoomForNewConnections);
    size = DWORD(table.size());
    const DWORD r = fn(table.data(), &size, FALSE, kAfInet, kTcpTableOwnerPidAll, 0);
    if (r == NO_ERROR) return table;
    if (r != ERROR_INSUFFICIENT_BUFFER) return {};
  }
  return {};
}

}  // namespace companion::platform

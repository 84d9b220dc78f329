#include "platform/desktop.h"

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_test.h"
#include "platform/windows/utf16.h"
#include "testutil.h"

namespace companion::platform {

namespace test {

// Through the C runtime, so getenv sees the change; the runtime passes it on
// to the system's environment block, which child processes inherit.
ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  _putenv_s(name, value ? value : "");
}

ScopedEnv::~ScopedEnv() { _putenv_s(name_.c_str(), had_ ? old_.c_str() : ""); }

ChildProcess::ChildProcess(const std::string& name, const std::string& arg) {
  const std::wstring exe = exePath().wstring();
  std::wstring cmd = L"\"" + exe + L"\" --gtest_filter=" + *toWide(name);
  SetEnvironmentVariableW(L"COMPANION_TEST_CHILD", toWide(arg)->c_str());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    handle_ = reinterpret_cast<intptr_t>(pi.hProcess);
  }
  SetEnvironmentVariableW(L"COMPANION_TEST_CHILD", nullptr);
}

ChildProcess::~ChildProcess() { wait(); }

bool ChildProcess::started() const { return handle_ != 0; }

int ChildProcess::wait() {
  if (handle_ == 0) return status_;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  DWORD code = 0;
  if (WaitForSingleObject(h, INFINITE) == WAIT_OBJECT_0 && GetExitCodeProcess(h, &code)) status_ = int(code);
  CloseHandle(h);
  handle_ = 0;
  return status_;
}

}  // namespace test

namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

TEST(Utf16, ConversionAtTheSystemBoundary) {
  struct Case {
    std::string utf8;
    std::optional<std::wstring> wide;
  } cases[] = {
      {"", L""},
      {"Varnhold Companion", L"Varnhold Companion"},
      {"Der Companion läuft bereits", L"Der Companion l\u00e4uft bereits"},
      {"\xf0\x9f\x8e\xae", L"\xd83c\xdfae"},  // outside the BMP: a surrogate pair
      {"a\xff" "b", L"a\xfffd" L"b"},          // not UTF-8
      {std::string("a\0b", 3), std::nullopt},  // a zero would cut the text short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toWide(c.utf8), c.wide) << c.utf8;
    if (c.wide && c.utf8.find('\xff') == std::string::npos) {
      EXPECT_EQ(fromWide(*c.wide), c.utf8);
    }
  }
  EXPECT_EQ(fromWide(L"a\xd800" L"b"), "a\xef\xbf\xbd" "b");  // unpaired surrogate
}

TEST(WindowsDesktop, OsVersionFromTheKernel) {
  const std::string v = osVersion();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(v, m, std::regex(R"(Windows (\d+)\.(\d+)\.(\d+))"))) << v;
  EXPECT_NE(m[1], "0") << "RtlGetVersion failed: " << v;
}

TEST(WindowsDesktop, DataDirFromTheEnvironment) {
  {
    ScopedEnv local("LOCALAPPDATA", "C:\\Users\\anna\\AppData\\Local");
    ScopedEnv roaming("AppData", "C:\\Users\\anna\\AppData\\Roaming");
    EXPECT_EQ(dataDir(), fs::path(L"C:\\Users\\anna\\AppData\\Local\\Varnhold\\Companion"));
  }
  {
    ScopedEnv local("LOCALAPPDATA", nullptr);
    ScopedEnv roaming("AppData", "C:\\Users\\anna\\AppData\\Roaming");
    EXPECT_EQ(dataDir(), fs::path(L"C:\\Users\\anna\\AppData\\Roaming\\Varnhold\\Companion"));
  }
  ScopedEnv local("LOCALAPPDATA", nullptr);
  ScopedEnv roaming("AppData", nullptr);
  EXPECT_EQ(dataDir(), fs::path(L"Varnhold\\Companion"));
}

TEST(WindowsDesktop, ExePathIsTheRunningFileInItsShortForm) {
  wchar_t own[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
  const fs::path p = exePath();
  EXPECT_TRUE(p.is_absolute()) << p;
  EXPECT_FALSE(p.native().starts_with(L"\\\\?\\")) << p;
  EXPECT_TRUE(fs::equivalent(p, fs::path(own))) << p;
}

TEST(WindowsDesktop, HandoffDirIsTheUsersTemporaryDirectory) {
  const fs::path d = handoffDir(L"C:\\data");
  EXPECT_NE(d, fs::path(L"C:\\data"));
  EXPECT_TRUE(fs::is_directory(d)) << d;
}

// Each case starts from a prepared Run value and removes it at the end, so
// the user's registry is left as it was found.
class WindowsAutostart : public ::testing::Test {
 protected:
  static constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  static constexpr wchar_t kValue[] = L"Varnhold Companion";
  // Non-ASCII on purpose: the path must reach the registry as UTF-16.
  const fs::path program{L"C:\\Programme\\M\u00fcller Spiele\\varnhold-companion.exe"};
  const std::wstring want = L"\"C:\\Programme\\M\u00fcller Spiele\\varnhold-companion.exe\" --autostart";
  HKEY key = nullptr;

  void SetUp() override {
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegDeleteValueW(key, kValue);
  }
  void TearDown() override {
    RegDeleteValueW(key, kValue);
    RegCloseKey(key);
  }

  void put(DWORD type, const std::vector<BYTE>& data) {
    ASSERT_EQ(RegSetValueExW(key, kValue, 0, type, data.data(), DWORD(data.size())), ERROR_SUCCESS);
  }
  // The value as stored: its type and bytes.
  std::pair<DWORD, std::vector<BYTE>> get() {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, kValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return {0, {}};
    std::vector<BYTE> data(size);
    RegQueryValueExW(key, kValue, nullptr, &type, data.data(), &size);
    data.resize(size);
    return {type, data};
  }
};

// A registry string: UTF-16 with its terminating zero.
std::vector<BYTE> bytesOf(const std::wstring& s) {
  const auto* p = reinterpret_cast<const BYTE*>(s.c_str());
  return std::vector<BYTE>(p, p + (s.size() + 1) * sizeof(wchar_t));
}

TEST_F(WindowsAutostart, WrittenWhenMissingOrDifferentLeftAloneWhenEqual) {
  using Value = std::pair<DWORD, std::vector<BYTE>>;
  auto sz = [](DWORD type, const std::wstring& text) { return Value{type, bytesOf(text)}; };
  const Value wanted = sz(REG_SZ, want);
  struct Case {
    const char* name;
    std::optional<Value> before;  // none: no value
    Value after;
  } cases[] = {
      {"missing", std::nullopt, wanted},
      {"equal", wanted, wanted},
      {"equal, not expanded", sz(REG_EXPAND_SZ, want), sz(REG_EXPAND_SZ, want)},
      {"one character differs",
       sz(REG_SZ, L"\"C:\\Programme\\Muller Spiele\\varnhold-companion.exe\" --autostart"), wanted},
      {"old path", sz(REG_SZ, L"\"C:\\Old\\varnhold-companion.exe\" --autostart"), wanted},
      {"no option", sz(REG_SZ, L"\"" + program.wstring() + L"\""), wanted},
      {"same text, other type", sz(REG_BINARY, want), wanted},
      {"multi-string", sz(REG_MULTI_SZ, want + L'\0'), wanted},
      {"environment reference", sz(REG_EXPAND_SZ, L"\"%ProgramFiles%\\v.exe\" --autostart"), wanted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RegDeleteValueW(key, kValue);
    if (c.before) put(c.before->first, c.before->second);
    ensureAutostart(program);
    EXPECT_EQ(get(), c.after);
  }
  RegDeleteValueW(key, kValue);
  ensureAutostart(fs::path());  // program unknown: nothing is written
  EXPECT_EQ(get().first, DWORD(0));
}

}  // namespace
}  // namespace companion::platform

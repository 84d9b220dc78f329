// Renames and the detached start of the self-update on Windows.
#include <windows.h>

#include <fmt/format.h>

#include "platform/process.h"
#include "platform/windows/syserror.h"
#include "platform/windows/utf16.h"

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

Error lastError(const char* op, const fs::path& a, const fs::path& b) {
  const DWORD err = ::GetLastError();
  return Error{fmt::format("{} {} {}: {}", op, fromWide(a.native()), fromWide(b.native()), systemErrorText(err))};
}

// One argument as CommandLineToArgvW reads it back: quoted when it is
// empty or holds blanks or quotes; backslashes are doubled only where a
// quote follows them.
void appendArg(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    cmd.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
    slashes = 0;
    cmd += c;
  }
  cmd.append(2 * slashes, L'\\');
  cmd += L'"';
}

class WindowsChild : public Child {
 public:
  explicit WindowsChild(HANDLE process) : process_(process) {}
  ~WindowsChild() override { ::CloseHandle(process_); }

  void kill() override {
    if (::WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return;
    ::TerminateProcess(process_, 1);
    // The program file is free to be renamed once the process is gone.
    ::WaitForSingleObject(process_, 5000);
  }

 private:
  HANDLE process_;
};

}  // namespace

Status replaceFile(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    return std::unexpected(lastError("rename", from, to));
  return {};
}

Status keepAside(const fs::path& from, const fs::path& to) { return replaceFile(from, to); }

Result<std::unique_ptr<Child>> startDetached(const fs::path& program, const std::vector<std::string>& args) {
  std::wstring cmd;
  appendArg(cmd, program.native());
  for (const auto& a : args) {
    auto wide = toWide(a);
    if (!wide) return fail("start: an argument holds a zero character");
    appendArg(cmd, *wide);
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    const DWORD err = ::GetLastError();
    return fail(fmt::format("start {}: {}", fromWide(program.native()), systemErrorText(err)));
  }
  ::CloseHandle(pi.hThread);
  return std::make_unique<WindowsChild>(pi.hProcess);
}

}  // namespace companion::platform

// Renames and the detached start of the self-update on Linux.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/process.h"

extern char** environ;

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

Error sysError(const char* op, const fs::path& a, const fs::path& b, int err) {
  return Error{fmt::format("{} {} {}: {}", op, a.string(), b.string(), ::strerror(err))};
}

class LinuxChild : public Child {
 public:
  explicit LinuxChild(pid_t pid) : pid_(pid) {}
  // A child that outlives this process is adopted by init, which reaps it.
  ~LinuxChild() override = default;

  void kill() override {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace

Status replaceFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(sysError("rename", from, to, errno));
  return {};
}

Status keepAside(const fs::path& from, const fs::path& to) {
  // A fresh link under a temporary name, then renamed over to: an existing
  // to is replaced and from is never without its name.
  fs::path tmp = to;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  if (::link(from.c_str(), tmp.c_str()) != 0) {
    const int err = errno;
    if (err == ENOENT) return std::unexpected(sysError("link", from, tmp, err));
    // File systems without hard links get a copy with the same mode.
    std::error_code ec;
    fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::permissions(tmp, fs::status(from, ec).permissions(), ec);
    if (ec) {
      ::unlink(tmp.c_str());
      return std::unexpected(sysError("copy", from, tmp, ec.value()));
    }
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(sysError("rename", tmp, to, err));
  }
  return {};
}

Result<std::unique_ptr<Child>> startDetached(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv0 = {program.string()};
  argv0.insert(argv0.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv0) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // Spool files, sockets and the instance lock stay with this process.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail(fmt::format("start {}: {}", program.string(), ::strerror(rc)));
  return std::make_unique<LinuxChild>(pid);
}

}  // namespace companion::platform

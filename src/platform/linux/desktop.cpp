// The desktop helpers on Linux: XDG directories, an flock for the single
// instance, an XDG autostart entry, xdg-open for the browser.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/desktop.h"
#include "platform/files.h"
#include "util/log.h"

extern char** environ;

namespace companion::platform {
namespace {

namespace fs = std::filesystem;

// An XDG base directory from the environment; relative values are invalid
// by the XDG rules and read as unset.
fs::path xdgDir(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

// $name, else $HOME/fallback; empty when neither is known.
fs::path xdgDirOrHome(const char* name, const char* fallback) {
  fs::path p = xdgDir(name);
  if (!p.empty()) return p;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return {};
  return fs::path(home) / fallback;
}

// The Exec value of a desktop entry that runs program with --autostart.
// The path is one quoted argument: inside the quotes ", `, $ and \ take a
// backslash; % is doubled for the field codes; then the string escapes of
// the file format apply (\ as \\, control characters as \n, \t, \r), so no
// path can end the line or add arguments.
std::string execLine(const std::string& program) {
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += "\" --autostart";
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

// The file's text; "" when it is missing or cannot be read.
std::string readAll(const fs::path& p) {
  auto bytes = readFile(p);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

}  // namespace

fs::path dataDir() {
  fs::path base = xdgDirOrHome("XDG_DATA_HOME", ".local/share");
  return base / "varnhold" / "companion";
}

fs::path exePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

fs::path handoffDir(const fs::path& dataDir) {
  fs::path run = xdgDir("XDG_RUNTIME_DIR");
  return run.empty() ? dataDir : run;
}

namespace {

// Opens the lock file in dir, creating both where they are missing; -1 with
// errno set when that fails.
int openLockFile(const fs::path& dir) {
  std::error_code ec;
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
  // Close-on-exec: a browser or an updated program started by this one must
  // not inherit the lock and keep it after this process has ended.
  return ::open((dir / "varnhold-companion.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

}  // namespace

InstanceLock tryInstanceLock() {
  // The runtime directory is per login session; without one that works,
  // the user's cache directory: never the data directory, so that two
  // companions with different --data options still exclude each other.
  int fd = -1;
  const fs::path run = xdgDir("XDG_RUNTIME_DIR");
  if (!run.empty() && fs::is_directory(run)) fd = openLockFile(run);
  fs::path cache;
  if (fd < 0) {
    cache = xdgDirOrHome("XDG_CACHE_HOME", ".cache");
    if (cache.empty()) return {false, "neither XDG_RUNTIME_DIR nor XDG_CACHE_HOME nor HOME names a directory", [] {}};
    fd = openLockFile(cache / "varnhold-companion");
  }
  if (fd < 0) {
    const int err = errno;
    return {false,
            fmt::format("open {}: {}", (cache / "varnhold-companion" / "varnhold-companion.lock").string(),
                        std::generic_category().message(err)),
            [] {}};
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return {false, "", [] {}};
    return {false, fmt::format("flock: {}", std::generic_category().message(err)), [] {}};
  }
  auto held = std::make_shared<std::atomic<int>>(fd);
  return {true, "", [held] {
            const int f = held->exchange(-1);
            if (f >= 0) ::close(f);  // closing the only descriptor ends the flock
          }};
}

void ensureAutostart(const fs::path& program) {
  if (program.empty()) return;
  const fs::path config = xdgDirOrHome("XDG_CONFIG_HOME", ".config");
  if (config.empty()) return;
  const fs::path dir = config / "autostart";
  const fs::path file = dir / "varnhold-companion.desktop";
  const std::string want =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Varnhold Companion\n"
      "Exec=" + execLine(program.string()) + "\n"
      "Terminal=false\n";
  if (readAll(file) == want) return;
  std::error_code ec;
  if (fs::create_directories(dir, ec)) fs::permissions(dir, fs::perms::owner_all, ec);
  (void)writeFileAtomic(file, ByteView(reinterpret_cast<const uint8_t*>(want.data()), want.size()));
}

std::string osVersion() {
  struct utsname u {};
  if (::uname(&u) != 0) return "Linux";
  return std::string("Linux ") + u.release;
}

std::string hostName() {
  char name[256] = {};
  // A name that fills the buffer may come without its terminating zero.
  if (::gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

namespace {
std::mutex showerMu;
BoxShower shower;  // guarded by showerMu
}  // namespace

void setBoxShower(BoxShower show) {
  std::lock_guard lk(showerMu);
  shower = std::move(show);
}

void msgBox(const std::string& title, const std::string& text, bool warning) {
  BoxShower show;
  {
    std::lock_guard lk(showerMu);
    show = shower;
  }
  if (show) return show(title, text, warning);
  // A log entry is one line.
  std::string line = text;
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  logf("{} \"{}\": {}", warning ? "warning" : "information", title, line);
}

Status openURL(std::string_view url) {
  if (!isWebAddress(url)) return fail("not a web address: only http and https are opened");
  // Started directly, not through a shell, so nothing in the address is
  // interpreted; in a session of its own, so that the terminal's signals to
  // this process do not reach the browser.
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd <= 2; ++fd)
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string arg(url);
  char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", &fa, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // xdg-open may wait for the browser; reap it aside so it leaves no zombie.
  if (rc == 0) std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return {};
}

}  // namespace companion::platform

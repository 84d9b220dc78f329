#include "platform/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capturelog.h"
#include "platform/desktop_test.h"
#include "testutil.h"
#include "util/log.h"

extern char** environ;

namespace companion::platform {

namespace test {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ChildProcess::ChildProcess(const std::string& name, const std::string& arg) {
  std::string exe = exePath().string();
  std::string filter = "--gtest_filter=" + name;
  std::string var = "COMPANION_TEST_CHILD=" + arg;
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(var.data());
  env.push_back(nullptr);
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;  // the child's report would mix with ours
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, env.data()) == 0) handle_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

ChildProcess::~ChildProcess() { wait(); }

bool ChildProcess::started() const { return handle_ != 0; }

int ChildProcess::wait() {
  if (handle_ == 0) return status_;
  int st = 0;
  if (::waitpid(pid_t(handle_), &st, 0) == pid_t(handle_))
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  handle_ = 0;
  return status_;
}

}  // namespace test

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using companion::test::TempDir;
using test::ScopedEnv;

std::string readText(const fs::path& p) {
  const Bytes b = companion::test::readFile(p);
  return std::string(b.begin(), b.end());
}

void writeText(const fs::path& p, const std::string& s) {
  companion::test::writeFile(p, ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(LinuxDirs, DataAndHandoffFollowXdg) {
  ScopedEnv home("HOME", "/home/anna");
  {
    ScopedEnv data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(dataDir(), fs::path("/srv/data/varnhold/companion"));
  }
  for (const char* ignored : {(const char*)nullptr, "", "relative/data"}) {
    ScopedEnv data("XDG_DATA_HOME", ignored);
    EXPECT_EQ(dataDir(), fs::path("/home/anna/.local/share/varnhold/companion"));
  }
  {
    ScopedEnv noHome("HOME", nullptr);
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(dataDir(), fs::path("varnhold/companion"));
  }

  {
    ScopedEnv run("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(handoffDir("/d"), fs::path("/run/user/1000"));
  }
  for (const char* ignored : {(const char*)nullptr, "", "run"}) {
    ScopedEnv run("XDG_RUNTIME_DIR", ignored);
    EXPECT_EQ(handoffDir("/d"), fs::path("/d"));
  }
}

TEST(LinuxInstanceLock, LockFilePlace) {
  TempDir run, cache, home;
  ScopedEnv homeEnv("HOME", home.path().c_str());
  {
    ScopedEnv runEnv("XDG_RUNTIME_DIR", run.path().c_str());
    InstanceLock l = tryInstanceLock();
    EXPECT_TRUE(l.acquired);
    EXPECT_TRUE(fs::exists(run / "varnhold-companion.lock"));
    l.release();
  }
  ScopedEnv runEnv("XDG_RUNTIME_DIR", nullptr);
  {
    // Without a runtime directory: the user's cache directory, made private.
    ScopedEnv cacheEnv("XDG_CACHE_HOME", cache.path().c_str());
    InstanceLock l = tryInstanceLock();
    EXPECT_TRUE(l.acquired);
    const fs::path dir = cache / "varnhold-companion";
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir / "varnhold-companion.lock").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    l.release();
  }
  ScopedEnv cacheEnv("XDG_CACHE_HOME", nullptr);
  InstanceLock l = tryInstanceLock();
  EXPECT_TRUE(l.acquired);
  EXPECT_TRUE(fs::exists(home / ".cache/varnhold-companion/varnhold-companion.lock"));
  l.release();
  // A runtime directory that is named but missing: the cache directory serves.
  const fs::path missing = run / "missing";
  ScopedEnv missingEnv("XDG_RUNTIME_DIR", missing.c_str());
  {
    InstanceLock l = tryInstanceLock();
    EXPECT_TRUE(l.acquired);
    EXPECT_EQ(l.error, "");
    l.release();
  }
  // No place at all for the lock file: an error, not a lock held by another.
  writeText(cache / "file", "x");
  ScopedEnv fileEnv("XDG_CACHE_HOME", (cache / "file").c_str());
  InstanceLock none = tryInstanceLock();
  EXPECT_FALSE(none.acquired);
  EXPECT_EQ(none.error.rfind("open " + (cache / "file/varnhold-companion/varnhold-companion.lock").string() + ": ", 0),
            0u)
      << none.error;
}

class LinuxAutostart : public ::testing::Test {
 protected:
  TempDir config;
  ScopedEnv env{"XDG_CONFIG_HOME", config.path().c_str()};
  fs::path file() const { return config / "autostart" / "varnhold-companion.desktop"; }
};

TEST_F(LinuxAutostart, WrittenOnceAndLeftAloneWhenEqual) {
  const std::string want =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Varnhold Companion\n"
      "Exec=\"/opt/varnhold/varnhold-companion\" --autostart\n"
      "Terminal=false\n";
  ensureAutostart("/opt/varnhold/varnhold-companion");
  EXPECT_EQ(readText(file()), want);
  EXPECT_EQ(fs::status(config / "autostart").permissions() & fs::perms::all, fs::perms::owner_all);

  // An equal entry is not rewritten: the same file, not a replacement.
  struct stat before {}, after {};
  ASSERT_EQ(::stat(file().c_str(), &before), 0);
  ensureAutostart("/opt/varnhold/varnhold-companion");
  ASSERT_EQ(::stat(file().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A moved program, or an entry the user edited, is put right.
  ensureAutostart("/home/anna/bin/varnhold-companion");
  EXPECT_NE(readText(file()).find("Exec=\"/home/anna/bin/varnhold-companion\" --autostart\n"),
            std::string::npos);
  writeText(file(), want + "Hidden=true\n");
  ensureAutostart("/opt/varnhold/varnhold-companion");
  EXPECT_EQ(readText(file()), want);

  ensureAutostart("");  // program unknown: nothing happens
  EXPECT_EQ(readText(file()), want);
}

// Whatever the path holds, the Exec line runs exactly that program with
// --autostart: nothing ends the quotes, the line, or reaches the shell.
TEST_F(LinuxAutostart, ExecLineQuoting) {
  struct Case {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/My Games/companion", R"(Exec="/opt/My Games/companion" --autostart)"},
      {"/opt/a\"b/c", R"(Exec="/opt/a\\"b/c" --autostart)"},
      {"/opt/$HOME/`id`/c", R"(Exec="/opt/\\$HOME/\\`id\\`/c" --autostart)"},
      {"/opt/a\\b", R"(Exec="/opt/a\\\\b" --autostart)"},
      {"/opt/100%u", R"(Exec="/opt/100%%u" --autostart)"},
      {"/opt/x\nExec=/bin/evil", R"(Exec="/opt/x\nExec=/bin/evil" --autostart)"},
      {"/opt/Müller/c", "Exec=\"/opt/Müller/c\" --autostart"},
  };
  for (const Case& c : cases) {
    ensureAutostart(c.path);
    const std::string text = readText(file());
    EXPECT_NE(text.find(std::string("\n") + c.exec + "\n"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  }
}

TEST(LinuxAutostartPlace, DefaultsToHomeConfig) {
  TempDir home;
  ScopedEnv h("HOME", home.path().c_str());
  ScopedEnv c("XDG_CONFIG_HOME", nullptr);
  ensureAutostart("/opt/c");
  EXPECT_TRUE(fs::exists(home / ".config/autostart/varnhold-companion.desktop"));
}

TEST(LinuxDesktop, OsVersionIsTheKernelRelease) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(osVersion(), std::string("Linux ") + u.release);
}

TEST(LinuxDesktop, MessageBoxGoesToTheLogAsOneLine) {
  companion::test::CaptureLog log;
  msgBox("Varnhold Companion", "Pufferverzeichnis nicht nutzbar:\nkein Platz", true);
  msgBox("Varnhold Companion", "Der Companion läuft bereits.", false);
  const std::string text = log.text();
  EXPECT_NE(text.find(" warning \"Varnhold Companion\": Pufferverzeichnis nicht nutzbar: kein Platz\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" information \"Varnhold Companion\": Der Companion läuft bereits.\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(LinuxDesktop, MessageBoxGoesToTheShowerWhileOneIsSet) {
  companion::test::CaptureLog log;
  std::vector<std::string> shown;
  setBoxShower([&](const std::string& title, const std::string& text, bool warning) {
    shown.push_back(title + "|" + text + (warning ? "|warning" : ""));
  });
  msgBox("Varnhold Companion – Anmelden", "Code: ABCD", false);
  setBoxShower(nullptr);
  msgBox("Diagnose", "Senden fehlgeschlagen", true);
  EXPECT_EQ(shown, std::vector<std::string>{"Varnhold Companion – Anmelden|Code: ABCD"});
  EXPECT_EQ(log.text().find("Code: ABCD"), std::string::npos);
  EXPECT_NE(log.text().find(" warning \"Diagnose\": Senden fehlgeschlagen\n"), std::string::npos);
}

// A stand-in xdg-open on PATH records its arguments, where its standard
// streams point and whether it inherited the single-instance lock (a
// browser holding it would keep every later start out): the address
// arrives as one argument, uninterpreted.
TEST(LinuxDesktop, OpenURLStartsXdgOpenWithoutAShell) {
  TempDir bin;
  const fs::path out = bin / "out", tmp = bin / "out.tmp";
  // $$ in the command substitutions is the script itself, so these are its
  // own standard streams.
  writeText(bin / "xdg-open",
            "#!/bin/sh\n"
            "s0=$(readlink /proc/$$/fd/0) s1=$(readlink /proc/$$/fd/1) s2=$(readlink /proc/$$/fd/2)\n"
            "locks=$(ls -l /proc/$$/fd | grep -c varnhold-companion.lock)\n"
            "printf '%s\\n' \"$#\" \"$1\" \"$s0\" \"$s1\" \"$s2\" \"$locks\" > '" + tmp.string() + "'\n"
            "mv '" + tmp.string() + "' '" + out.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str());
  ScopedEnv run("XDG_RUNTIME_DIR", bin.path().c_str());
  InstanceLock lock = tryInstanceLock();
  ASSERT_TRUE(lock.acquired);

  const std::string url =
      "https://varnhold.example/p?a=1&b=$(touch${IFS}" + (bin / "pwned").string() + ");`id`|x";
  ASSERT_TRUE(openURL(url).has_value());
  for (int i = 0; i < 3000 && !fs::exists(out); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readText(out), "1\n" + url + "\n/dev/null\n/dev/null\n/dev/null\n0\n");
  EXPECT_FALSE(fs::exists(bin / "pwned"));
  lock.release();
}

}  // namespace
}  // namespace companion::platform

#include "platform/protect.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop_test.h"
#include "platform/files.h"
#include "testutil.h"

namespace companion::test {

std::function<void()> isolateProtectKey(const std::filesystem::path& dir) {
  auto env = std::make_shared<platform::test::ScopedEnv>("XDG_CONFIG_HOME", dir.c_str());
  return [env]() mutable { env.reset(); };
}

}  // namespace companion::test

namespace companion {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class ProtectKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { restore_ = test::isolateProtectKey(configA()); }
  void TearDown() override { restore_(); }

  fs::path configA() const { return dir_ / "a"; }
  fs::path keyDirA() const { return configA() / "varnhold-companion"; }
  fs::path keyA() const { return keyDirA() / "protect.key"; }

  test::TempDir dir_;
  std::function<void()> restore_;
};

TEST_F(ProtectKeyTest, FirstUseCreatesPrivateKeyAndNothingElse) {
  EXPECT_FALSE(fs::exists(keyDirA()));

  ASSERT_TRUE(platform::protectBlob(bytesOf("x")));
  EXPECT_EQ(modeOf(keyDirA()), 0700u);
  EXPECT_EQ(modeOf(keyA()), 0600u);
  EXPECT_EQ(fs::file_size(keyA()), 32u);
  std::vector<fs::path> entries(fs::directory_iterator(keyDirA()), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{keyA()});  // no temporary file left behind
}

TEST_F(ProtectKeyTest, KeyLocationFollowsXdgThenHome) {
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
  };
  const Case cases[] = {{"unset", std::nullopt}, {"empty", ""}, {"relative", "rel/config"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    Result<Bytes> blob;
    {
      platform::test::ScopedEnv homeEnv("HOME", home.path().c_str());
      platform::test::ScopedEnv xdgEnv("XDG_CONFIG_HOME", c.xdg ? c.xdg->c_str() : nullptr);
      blob = platform::protectBlob(bytesOf("x"));
    }
    ASSERT_TRUE(blob) << blob.error().text;
    EXPECT_TRUE(fs::exists(home / ".config/varnhold-companion/protect.key"));
  }
}

TEST_F(ProtectKeyTest, DataProtectedUnderAnotherKeyFails) {
  auto blob = platform::protectBlob(bytesOf("credentials"));
  ASSERT_TRUE(blob) << blob.error().text;
  {
    auto other = test::isolateProtectKey(dir_ / "b");
    auto back = platform::unprotectBlob(*blob);
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().text, "unprotect: damaged data or protected under another key");
    other();
  }
  auto back = platform::unprotectBlob(*blob);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, bytesOf("credentials"));
}

TEST_F(ProtectKeyTest, ExistingKeyIsUsedAndNeverReplaced) {
  fs::create_directories(keyDirA());
  const Bytes key(32, 0x42);
  writeFile(keyA(), key);
  auto blob = platform::protectBlob(bytesOf("credentials"));
  ASSERT_TRUE(blob) << blob.error().text;
  ASSERT_TRUE(platform::unprotectBlob(*blob));
  EXPECT_EQ(readFile(keyA()), key);

  // The blob depends on that key: with another one in its place it fails.
  writeFile(keyA(), Bytes(32, 0x43));
  EXPECT_FALSE(platform::unprotectBlob(*blob));
}

TEST_F(ProtectKeyTest, KeyOfWrongSizeIsAnErrorAndKept) {
  auto good = platform::protectBlob(bytesOf("credentials"));
  ASSERT_TRUE(good);
  for (size_t size : {0, 16, 31, 33, 64}) {
    SCOPED_TRACE(size);
    const Bytes bad(size, 0x11);
    writeFile(keyA(), bad);
    auto p = platform::protectBlob(bytesOf("x"));
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().text.find("protect.key"), std::string::npos) << p.error().text;
    EXPECT_FALSE(platform::unprotectBlob(*good));
    EXPECT_EQ(readFile(keyA()), bad);
  }
}

// Processes starting at the same moment on a machine without a key must all
// end up with the one key that is on disk: otherwise whatever a loser
// protected could never be read again.
TEST_F(ProtectKeyTest, RacingProcessesAgreeOnOneKey) {
  constexpr int kProcs = 8;
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      while (::read(gate[0], &c, 1) > 0) {
      }  // released all at once when the parent closes its end
      auto blob = platform::protectBlob(bytesOf("from process " + std::to_string(i)));
      if (!blob) ::_exit(1);
      writeFile(dir_ / ("blob" + std::to_string(i)), *blob);
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcs; ++i) {
    auto back = platform::unprotectBlob(readFile(dir_ / ("blob" + std::to_string(i))));
    ASSERT_TRUE(back) << "process " << i << ": " << back.error().text;
    EXPECT_EQ(*back, bytesOf("from process " + std::to_string(i)));
  }
  std::vector<fs::path> entries(fs::directory_iterator(keyDirA()), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{keyA()});
}

TEST(WriteFileAtomicLinuxTest, ResultIsOwnerOnlyWhateverWasThereBefore) {
  test::TempDir dir;
  const fs::path target = dir / "state.json";
  writeFile(target, bytesOf("old"));
  writeFile(dir / "state.json.tmp", bytesOf("stale"));
  fs::permissions(target, fs::perms(0644));
  fs::permissions(dir / "state.json.tmp", fs::perms(0666));
  ASSERT_TRUE(platform::writeFileAtomic(target, bytesOf("new")));
  EXPECT_EQ(modeOf(target), 0600u);
  EXPECT_EQ(readFile(target), bytesOf("new"));
}

// Whatever sits at the temporary name, the write goes to a file of its own
// and never through a link to somewhere else.
TEST(WriteFileAtomicLinuxTest, NeverWritesThroughTheTemporaryName) {
  test::TempDir dir;
  const fs::path target = dir / "state.json", tmp = dir / "state.json.tmp", victim = dir / "victim";
  writeFile(victim, bytesOf("precious"));
  struct Case {
    const char* name;
    void (*plant)(const fs::path& tmp, const fs::path& victim);
  };
  const Case cases[] = {
      {"symbolic link", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v, t); }},
      {"dangling link", [](const fs::path& t, const fs::path& v) { fs::create_symlink(v.string() + ".new", t); }},
      {"hard link", [](const fs::path& t, const fs::path& v) { fs::create_hard_link(v, t); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(tmp, victim);
    ASSERT_TRUE(platform::writeFileAtomic(target, bytesOf("state")));
    EXPECT_EQ(readFile(target), bytesOf("state"));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(readFile(victim), bytesOf("precious"));
    EXPECT_FALSE(fs::exists(victim.string() + ".new"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
  }
}

// A write that fails half-way (here: the file size limit, since tests run
// as root and permissions do not stop them) must not touch the target.
TEST(WriteFileAtomicLinuxTest, FailedWriteLeavesPreviousIntact) {
  test::TempDir dir;
  const fs::path target = dir / "state.json";
  writeFile(target, bytesOf("previous"));

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = platform::writeFileAtomic(target, Bytes(4096, 'n'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text.rfind("write ", 0), 0u) << st.error().text;
  EXPECT_EQ(readFile(target), bytesOf("previous"));
}

}  // namespace
}  // namespace companion

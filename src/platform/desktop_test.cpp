#include "platform/desktop.h"

#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop_test.h"
#include "testutil.h"

namespace companion::platform {
namespace {

using namespace std::chrono_literals;
using companion::test::TempDir;
using test::ChildProcess;
using test::ScopedEnv;

TEST(WebAddress, OnlyHttpAndHttpsAreOpened) {
  for (const char* url : {"https://varnhold.example/pair?code=AB-12", "http://127.0.0.1:8080/",
                          "HTTPS://varnhold.example", "Http://x"})
    EXPECT_TRUE(isWebAddress(url)) << url;
  // Each of these, handed to the shell's "open", could start a program,
  // show a local file or run script.
  for (const char* url : {"", "https://", "https:///etc/passwd", "http:x", "https:\\\\host\\share",
                          "file:///etc/passwd", "C:\\Windows\\System32\\calc.exe", "calc.exe",
                          "\\\\server\\share\\setup.exe", "javascript:alert(1)", "ms-settings:",
                          "mailto:x@example.org", " https://x", "https://x y", "https://x\n--help",
                          "https://x\x7f", "ftp://x"}) {
    EXPECT_FALSE(isWebAddress(url)) << url;
    EXPECT_FALSE(openURL(url).has_value()) << url;
  }
  EXPECT_FALSE(openURL(std::string("https://x\0y", 11)).has_value());
}

// Each test points the Linux lock file at its own directory, away from a
// companion that may be running for the user (Windows ignores the variable).
class SingleInstance : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv run{"XDG_RUNTIME_DIR", dir.path().string().c_str()};
};

TEST_F(SingleInstance, OneHolderAtATime) {
  InstanceLock first = tryInstanceLock();
  ASSERT_TRUE(first.acquired);

  int sleeps = 0;
  InstanceLock second = singleInstance(2s, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 500ms);
    ++sleeps;
  });
  EXPECT_FALSE(second.acquired);
  EXPECT_EQ(sleeps, 4);  // one attempt, then one every 500 ms for 2 s
  second.release();      // must not touch the holder's lock
  EXPECT_FALSE(singleInstance(0ms).acquired);

  // Released while the second one waits: it gets the lock at its next try.
  sleeps = 0;
  InstanceLock third = singleInstance(60s, [&](std::chrono::milliseconds) {
    if (++sleeps == 3) first.release();
  });
  EXPECT_TRUE(third.acquired);
  EXPECT_EQ(sleeps, 3);
  first.release();  // a second release does nothing
  EXPECT_FALSE(tryInstanceLock().acquired);
  third.release();
  InstanceLock fourth = tryInstanceLock();
  EXPECT_TRUE(fourth.acquired);
  fourth.release();
}

bool waitForFile(const std::filesystem::path& p) {
  for (int i = 0; i < 6000; ++i) {
    if (!companion::test::readFile(p).empty()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The lock is seen by other processes and dies with its holder: a child
// takes it and ends without releasing it.
TEST_F(SingleInstance, HeldByAnotherProcess) {
  ChildProcess child("SingleInstanceChild.HoldsTheLock", dir.path().string());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(waitForFile(dir / "held"));
  ASSERT_EQ(companion::test::readFile(dir / "held"), Bytes{'1'});

  EXPECT_FALSE(tryInstanceLock().acquired);
  int sleeps = 0;
  InstanceLock mine = singleInstance(60s, [&](std::chrono::milliseconds) {
    if (++sleeps > 1) return;
    companion::test::writeFile(dir / "quit", Bytes{'1'});
    EXPECT_EQ(child.wait(), 0);
  });
  EXPECT_TRUE(mine.acquired);
  EXPECT_EQ(sleeps, 1);
  mine.release();
}

// Runs only as the child of HeldByAnotherProcess.
TEST(SingleInstanceChild, HoldsTheLock) {
  const char* arg = std::getenv("COMPANION_TEST_CHILD");
  if (!arg) GTEST_SKIP() << "the child half of SingleInstance.HeldByAnotherProcess";
  const std::filesystem::path dir = arg;
  const InstanceLock lock = tryInstanceLock();
  companion::test::writeFile(dir / "held", Bytes{uint8_t(lock.acquired ? '1' : '0')});
  if (lock.acquired && waitForFile(dir / "quit")) std::_Exit(0);  // no release: the system frees it
  std::_Exit(1);
}

}  // namespace
}  // namespace companion::platform

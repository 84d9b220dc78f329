// The census of a real process: a child named like the game connects to a
// listener of this test and keeps a listening socket of its own.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "capture/census.h"
#include "platform/census.h"
#include "testutil.h"

namespace companion {
namespace {

// A TCP socket listening on 127.0.0.1 at a port the system picks.
int listenLocal(uint16_t& port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 4) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return -1;
  port = ntohs(a.sin_port);
  return s;
}

TEST(CensusLinux, GameProcessConnectionIsListedAndItsListenerIsNot) {
  uint16_t port = 0;
  const int listener = listenLocal(port);
  ASSERT_GE(listener, 0);
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the parent has threads.
    close(ready[0]);
    close(hold[1]);
    prctl(PR_SET_NAME, "ROClient.exe");
    uint16_t ownPort = 0;
    const int own = listenLocal(ownPort);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const char ok = (own >= 0 && connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char b;
    (void)!read(hold[0], &b, 1);  // until the parent closes its end
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  EXPECT_EQ(ok, 'y');

  EXPECT_EQ(platform::processNames()[uint32_t(child)], "ROClient.exe");
  const auto all = gameConnections();
  std::vector<GameConnection> mine;
  std::copy_if(all.begin(), all.end(), std::back_inserter(mine),
               [](const GameConnection& c) { return c.process == "ROClient.exe"; });
  const std::string remote = "127.0.0.1:" + std::to_string(port);
  ASSERT_EQ(mine.size(), 1u) << "the connection only, not the listener";
  EXPECT_EQ(mine[0].state, 5u);
  EXPECT_EQ(mine[0].remote, remote);

  close(hold[1]);
  close(ready[0]);
  int status = 0;
  waitpid(child, &status, 0);
  close(listener);
}

TEST(CensusLinux, LongNameIsWholeNotCutAtFifteenBytes) {
  test::TempDir dir;
  const std::filesystem::path program = dir / "ROClientLongLauncher.exe";
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ), 0);
  // The name is set by the exec, which may still be under way.
  std::string name;
  for (int i = 0; i < 200 && name != "ROClientLongLauncher.exe"; ++i) {
    name = platform::processNames()[uint32_t(child)];
    if (name != "ROClientLongLauncher.exe") usleep(10'000);
  }
  EXPECT_EQ(name, "ROClientLongLauncher.exe");
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace
}  // namespace companion

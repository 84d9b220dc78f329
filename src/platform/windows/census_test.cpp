// Under Wine the TCP table names no owning process (every id reads 0), so
// the owners are not tested against the system here: the process walk is,
// and the table's layout; the row walk is tested on built tables
// (capture/census_test.cpp).
#include "platform/census.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace companion {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

TEST(CensusWindows, ProcessWalkFindsThisProcess) {
  const auto names = platform::processNames();
  ASSERT_TRUE(names.contains(GetCurrentProcessId()));
  EXPECT_EQ(lower(names.at(GetCurrentProcessId())), "companion_tests.exe");
  EXPECT_GT(names.size(), 1u);
}

TEST(CensusWindows, TableListsOurListenerWithItsPort) {
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(s, INVALID_SOCKET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 1), 0);
  ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t port = ntohs(a.sin_port);

  const Bytes t = platform::tcpTableOwnerPid();
  ASSERT_GE(t.size(), 4u);
  const uint32_t count = le32(t.data());
  EXPECT_LE(4 + 24 * size_t(count), t.size());
  bool found = false;
  for (size_t i = 0; i < count && 4 + 24 * (i + 1) <= t.size(); ++i) {
    const uint8_t* r = t.data() + 4 + 24 * i;
    const uint8_t loopback[4] = {127, 0, 0, 1};
    if (le32(r) == 2 && std::equal(loopback, loopback + 4, r + 4) && be16(r + 8) == port) found = true;
  }
  EXPECT_TRUE(found) << "no listening row for 127.0.0.1:" << port;
  closesocket(s);
  WSACleanup();
}

}  // namespace
}  // namespace companion

#include "capture/census.h"

#include <gtest/gtest.h>

#include <array>

namespace companion {
namespace {

TEST(Census, GameProcessNames) {
  const struct {
    const char* name;
    bool game;
  } cases[] = {
      {"RoClient.exe", true},   {"ROCLIENT.EXE", true},   {"rOcLiEnT", true},
      {"RegnumOnline.exe", true}, {"rolauncher.exe", true}, {"steam.exe", true},
      {"steamwebhelper.exe", true}, {"NGDLauncher.exe", true}, {"GameGuard.des", true},
      {"game.exe", true},       {"mygame.exe", false},    {"explorer.exe", false},
      {"", false},              {"ro client.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isGameProcess(c.name), c.game) << c.name;
}

struct row {
  uint32_t state;
  std::array<uint8_t, 4> local;
  uint16_t localPort;
  std::array<uint8_t, 4> remote;
  uint16_t remotePort;
  uint32_t pid;
};

void putLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A table as the system writes it: count, rows, then slack bytes.
Bytes table(uint32_t count, const std::vector<row>& rows, size_t slack = 0) {
  Bytes b;
  putLe32(b, count);
  for (const row& r : rows) {
    putLe32(b, r.state);
    b.insert(b.end(), r.local.begin(), r.local.end());
    // A port word: network order in its low 16 bits.
    b.insert(b.end(), {uint8_t(r.localPort >> 8), uint8_t(r.localPort), 0, 0});
    b.insert(b.end(), r.remote.begin(), r.remote.end());
    b.insert(b.end(), {uint8_t(r.remotePort >> 8), uint8_t(r.remotePort), 0xee, 0xee});
    putLe32(b, r.pid);
  }
  b.insert(b.end(), slack, 0xcc);
  return b;
}

const std::map<uint32_t, std::string> kNames = {
    {100, "RoClient.exe"}, {200, "firefox.exe"}, {300, "STEAM.EXE"}, {400, "mygame.exe"}};

const row kGame = {5, {192, 168, 1, 5}, 50000, {10, 1, 2, 3}, 48000, 100};
const row kGameListen = {2, {0, 0, 0, 0}, 47300, {0, 0, 0, 0}, 0, 100};
const row kBrowser = {5, {192, 168, 1, 5}, 50001, {93, 184, 216, 34}, 443, 200};
const row kSteamClosing = {8, {192, 168, 1, 5}, 50002, {155, 133, 248, 39}, 27017, 300};
const row kNotAGame = {5, {192, 168, 1, 5}, 50003, {10, 1, 2, 4}, 48001, 400};
const row kUnknownPid = {5, {192, 168, 1, 5}, 50004, {10, 1, 2, 5}, 48001, 999};

TEST(Census, RowsOfGameProcessesWithAPeer) {
  const auto got = gameConnectionsIn(
      table(6, {kGame, kGameListen, kBrowser, kSteamClosing, kNotAGame, kUnknownPid}, 1024), kNames);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].process, "RoClient.exe");
  EXPECT_EQ(got[0].state, 5u);
  EXPECT_EQ(got[0].remote, "10.1.2.3:48000");
  EXPECT_EQ(got[1].process, "STEAM.EXE");
  EXPECT_EQ(got[1].state, 8u);
  EXPECT_EQ(got[1].remote, "155.133.248.39:27017");
}

TEST(Census, RowWalkStaysInsideCountAndBuffer) {
  const row second = {5, {192, 168, 1, 5}, 50010, {10, 9, 9, 9}, 47300, 100};
  const Bytes two = table(2, {kGame, second});
  Bytes cut = two;
  cut.pop_back();  // the second row ends one byte short
  const struct {
    const char* name;
    Bytes buffer;
    size_t listed;
  } cases[] = {
      {"count and rows agree", two, 2},
      {"count larger than the rows", table(1000, {kGame, second}), 2},
      {"count larger than the rows, slack too short for one more", table(3, {kGame, second}, 23), 2},
      {"last row cut short", cut, 1},
      {"count smaller than the rows", table(1, {kGame, second}), 1},
      {"count zero", table(0, {kGame, second}), 0},
      {"only part of the count", Bytes{2, 0}, 0},
      {"empty buffer", Bytes{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(gameConnectionsIn(c.buffer, kNames).size(), c.listed) << c.name;
}

TEST(Census, JsonIsNullWhenNothingQualifies) {
  EXPECT_TRUE(toJson(std::vector<GameConnection>{}).is_null());
  EXPECT_EQ(toJson(std::vector<GameConnection>{{"RoClient.exe", 5, "10.1.2.3:48000"}}),
            nlohmann::json::parse(R"([{"process":"RoClient.exe","remote":"10.1.2.3:48000","state":5}])"));
}

}  // namespace
}  // namespace companion

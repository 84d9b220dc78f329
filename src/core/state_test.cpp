#include "core/state.h"

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testutil.h"

namespace companion {
namespace {

using test::TempDir;

std::string readText(const std::filesystem::path& p) {
  const Bytes b = test::readFile(p);
  return std::string(b.begin(), b.end());
}

void writeText(const std::filesystem::path& p, const std::string& s) {
  test::writeFile(p, ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

bool isEpoch(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{16}")); }

TEST(RandomHex, LowerCaseDigitsOfTheAskedLength) {
  for (size_t n : {0, 1, 6, 8, 32}) {
    const std::string h = randomHex(n);
    EXPECT_EQ(h.size(), 2 * n);
    EXPECT_TRUE(std::regex_match(h, std::regex("[0-9a-f]*"))) << h;
  }
  EXPECT_NE(randomHex(8), randomHex(8));
}

TEST(State, FirstStartWritesOnlyAFreshEpoch) {
  TempDir dir;
  auto st = loadState(dir.path());
  const State::Fields f = st->get();
  EXPECT_TRUE(isEpoch(f.epoch)) << f.epoch;
  EXPECT_EQ(f.deviceId, 0);
  EXPECT_FALSE(f.paused);
  EXPECT_EQ(f.skipVersion, "");
  EXPECT_EQ(readText(dir / "state.json"), "{\n  \"epoch\": \"" + f.epoch + "\"\n}");
  EXPECT_NE(loadState(TempDir().path())->get().epoch, f.epoch);
}

// The file is the same, byte for byte, on every platform: fixed member order,
// two-blank indentation, "\n" line ends, no final line break.
TEST(State, FileFormAndZeroValuesLeftOut) {
  TempDir dir;
  writeText(dir / "state.json", R"({"epoch":"0123456789abcdef"})");
  auto st = loadState(dir.path());
  st->update([](State::Fields& f) {
    f.skipVersion = "0.2.0";
    f.paused = true;
    f.deviceId = 9007199254740993;  // beyond a double's exact range
  });
  EXPECT_EQ(readText(dir / "state.json"),
            "{\n"
            "  \"epoch\": \"0123456789abcdef\",\n"
            "  \"device_id\": 9007199254740993,\n"
            "  \"paused\": true,\n"
            "  \"skip_version\": \"0.2.0\"\n"
            "}");
  st->update([](State::Fields& f) {
    f.deviceId = 0;
    f.paused = false;
  });
  EXPECT_EQ(readText(dir / "state.json"),
            "{\n  \"epoch\": \"0123456789abcdef\",\n  \"skip_version\": \"0.2.0\"\n}");
  st->update([](State::Fields& f) { f.skipVersion = "\xff"; });  // not UTF-8
  EXPECT_EQ(readText(dir / "state.json"),
            "{\n  \"epoch\": \"0123456789abcdef\",\n  \"skip_version\": \"\xef\xbf\xbd\"\n}");
}

TEST(State, LoadingTakesWhatIsWellTyped) {
  struct Case {
    const char* name;
    std::string file;
    bool newEpoch;  // loadState must make one and rewrite the file
    int64_t device;
    bool paused;
    std::string skip;
  };
  const std::string e = "\"epoch\":\"00000000deadbeef\"";
  const Case cases[] = {
      {"empty file", "", true, 0, false, ""},
      {"not JSON", "{\"epoch\":\"00000000deadbeef\"", true, 0, false, ""},
      {"not an object", "[\"00000000deadbeef\"]", true, 0, false, ""},
      {"all members", "{" + e + ",\"device_id\":7,\"paused\":true,\"skip_version\":\"0.3.0\"}", false, 7,
       true, "0.3.0"},
      {"empty epoch keeps the rest", R"({"epoch":"","device_id":7,"paused":true,"skip_version":"0.3.0"})",
       true, 7, true, "0.3.0"},
      {"no epoch", R"({"device_id":-3})", true, -3, false, ""},
      {"epoch not a text", R"({"epoch":12,"paused":true})", true, 0, true, ""},
      {"wrong types", "{" + e + R"(,"device_id":"7","paused":1,"skip_version":5})", false, 0, false, ""},
      {"device above int64", "{" + e + ",\"device_id\":18446744073709551615}", false, 0, false, ""},
      {"device at int64 max", "{" + e + ",\"device_id\":9223372036854775807}", false,
       9223372036854775807, false, ""},
      {"device not whole", "{" + e + ",\"device_id\":7.5}", false, 0, false, ""},
      {"extra member", "{\"other\":{\"x\":1}," + e + "}", false, 0, false, ""},
      // Far larger than any state this program writes: damaged, and not read to its end.
      {"over the size bound", "{" + e + ",\"device_id\":7,\"pad\":\"" + std::string(kStateFileMax, ' ') + "\"}",
       true, 0, false, ""},
      {"at the size bound", "{" + e + ",\"pad\":\"" + std::string(kStateFileMax - e.size() - 11, ' ') + "\"}",
       false, 0, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeText(dir / "state.json", c.file);
    const State::Fields f = loadState(dir.path())->get();
    EXPECT_EQ(f.deviceId, c.device);
    EXPECT_EQ(f.paused, c.paused);
    EXPECT_EQ(f.skipVersion, c.skip);
    if (c.newEpoch) {
      EXPECT_TRUE(isEpoch(f.epoch)) << f.epoch;
      // Rewritten at once with the new epoch and the members that were taken.
      const std::string text = readText(dir / "state.json");
      EXPECT_NE(text.find("\"epoch\": \"" + f.epoch + "\""), std::string::npos) << text;
      EXPECT_EQ(loadState(dir.path())->get().deviceId, c.device);
    } else {
      EXPECT_EQ(f.epoch, "00000000deadbeef");
      EXPECT_EQ(readText(dir / "state.json"), c.file);  // not rewritten
    }
  }
}

TEST(State, ExtraMemberIsGoneAfterTheNextSave) {
  TempDir dir;
  writeText(dir / "state.json", R"({"epoch":"00000000deadbeef","legacy":true})");
  auto st = loadState(dir.path());
  st->update([](State::Fields& f) { f.paused = true; });
  EXPECT_EQ(readText(dir / "state.json"), "{\n  \"epoch\": \"00000000deadbeef\",\n  \"paused\": true\n}");
}

// Updates from several threads are neither lost in memory nor in the file,
// and the file ends with the latest snapshot.
TEST(State, ConcurrentUpdates) {
  TempDir dir;
  auto st = loadState(dir.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) st->update([](State::Fields& f) { f.deviceId++; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(st->get().deviceId, 100);
  EXPECT_EQ(loadState(dir.path())->get().deviceId, 100);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json.tmp"));
}

// Without a data directory the state still works in memory; the first save
// after the directory appears writes everything.
TEST(State, WriteFailureIsNotFatal) {
  TempDir base;
  const auto dir = base / "missing";
  auto st = loadState(dir);
  const std::string epoch = st->get().epoch;
  EXPECT_TRUE(isEpoch(epoch));
  st->update([](State::Fields& f) { f.deviceId = 5; });
  EXPECT_EQ(st->get().deviceId, 5);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.json"));

  std::filesystem::create_directory(dir);
  st->update([](State::Fields& f) { f.paused = true; });
  const State::Fields f = loadState(dir)->get();
  EXPECT_EQ(f.epoch, epoch);
  EXPECT_EQ(f.deviceId, 5);
  EXPECT_TRUE(f.paused);
}

}  // namespace
}  // namespace companion

#include "core/protect.h"

#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "testutil.h"

namespace companion::test {

// Keeps whatever per-user secret protection relies on inside dir, where the
// platform keeps one at all; the result restores the previous setting.
// Defined beside each platform's own protection tests.
std::function<void()> isolateProtectKey(const std::filesystem::path& dir);

}  // namespace companion::test

namespace companion {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::writeFile;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(gen());
  return b;
}

class ProtectedFiles : public ::testing::Test {
 protected:
  void SetUp() override { restore_ = test::isolateProtectKey(dir_ / "config"); }
  void TearDown() override { restore_(); }

  test::TempDir dir_;
  std::function<void()> restore_;
};

using ProtectTest = ProtectedFiles;

TEST_F(ProtectTest, EmptyInputFailsWithEmpty) {
  auto p = protect({});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text, "empty");
  auto u = unprotect({});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text, "empty");
}

TEST_F(ProtectTest, RoundTripGivesBackExactBytes) {
  const Bytes cases[] = {
      Bytes{0x00},
      bytesOf("a-device-token-1234"),
      Bytes(300, 0x00),
      randomBytes(70000, 1),
  };
  for (const auto& plain : cases) {
    SCOPED_TRACE(plain.size());
    auto blob = protect(plain);
    ASSERT_TRUE(blob) << blob.error().text;
    EXPECT_NE(*blob, plain);
    auto back = unprotect(*blob);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, plain);
  }
}

TEST_F(ProtectTest, DamagedOrForeignDataFails) {
  auto blob = protect(bytesOf("secret credentials"));
  ASSERT_TRUE(blob) << blob.error().text;
  struct Case {
    const char* name;
    std::function<Bytes(Bytes)> damage;
  };
  const Case cases[] = {
      {"first byte flipped", [](Bytes b) { b.front() ^= 0x01; return b; }},
      {"middle byte flipped", [](Bytes b) { b[b.size() / 2] ^= 0x80; return b; }},
      {"last byte flipped", [](Bytes b) { b.back() ^= 0x01; return b; }},
      {"last byte cut", [](Bytes b) { b.pop_back(); return b; }},
      {"cut to 8 bytes", [](Bytes b) { b.resize(8); return b; }},
      {"random bytes", [](Bytes b) { return randomBytes(b.size(), 7); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = unprotect(c.damage(*blob));
    ASSERT_FALSE(back);
    EXPECT_FALSE(back.error().text.empty());
  }
}

TEST(WriteFileAtomicTest, CreatesThenReplacesWhole) {
  test::TempDir dir;
  const fs::path target = dir / "state.json";
  ASSERT_TRUE(platform::writeFileAtomic(target, bytesOf("a much longer first content")));
  EXPECT_EQ(readFile(target), bytesOf("a much longer first content"));
  ASSERT_TRUE(platform::writeFileAtomic(target, bytesOf("second")));
  EXPECT_EQ(readFile(target), bytesOf("second"));
  ASSERT_TRUE(platform::writeFileAtomic(target, {}));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

TEST(WriteFileAtomicTest, FailedTempFileLeavesPreviousIntact) {
  test::TempDir dir;
  const fs::path target = dir / "mask.bin";
  writeFile(target, bytesOf("previous"));
  fs::create_directory(dir / "mask.bin.tmp");  // the temporary file cannot be created
  auto st = platform::writeFileAtomic(target, bytesOf("replacement"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("mask.bin.tmp"), std::string::npos) << st.error().text;
  EXPECT_EQ(readFile(target), bytesOf("previous"));

  // Once the obstacle is gone the next attempt goes through.
  fs::remove(dir / "mask.bin.tmp");
  ASSERT_TRUE(platform::writeFileAtomic(target, bytesOf("replacement")));
  EXPECT_EQ(readFile(target), bytesOf("replacement"));
}

TEST(WriteFileAtomicTest, OverwritesStaleTempFile) {
  test::TempDir dir;
  const fs::path target = dir / "token.bin";
  writeFile(dir / "token.bin.tmp", Bytes(1000, 'x'));  // left by an interrupted attempt
  ASSERT_TRUE(platform::writeFileAtomic(target, bytesOf("fresh")));
  EXPECT_EQ(readFile(target), bytesOf("fresh"));
}

TEST(WriteFileAtomicTest, MissingDirectoryFails) {
  test::TempDir dir;
  EXPECT_FALSE(platform::writeFileAtomic(dir / "no-such-dir" / "state.json", bytesOf("x")));
}

using TokenStoreTest = ProtectedFiles;

TEST_F(TokenStoreTest, SavedTokenIsStoredProtectedAndSeenByEveryCopy) {
  TokenStore store(dir_ / "token.bin");
  const TokenStore other = store;  // the uploader holds its own copy
  EXPECT_EQ(other.load(), "");

  ASSERT_TRUE(store.save("tok-0123456789abcdef"));
  EXPECT_EQ(other.load(), "tok-0123456789abcdef");
  const Bytes onDisk = readFile(dir_ / "token.bin");
  const std::string raw(onDisk.begin(), onDisk.end());
  EXPECT_EQ(raw.find("tok-0123456789abcdef"), std::string::npos);

  ASSERT_TRUE(other.save(std::string(kTokenMax, '~')));  // the longest there is
  EXPECT_EQ(store.load(), std::string(kTokenMax, '~'));
  ASSERT_TRUE(other.save("tok-second"));
  EXPECT_EQ(store.load(), "tok-second");

  store.clear();
  EXPECT_FALSE(fs::exists(dir_ / "token.bin"));
  EXPECT_EQ(other.load(), "");
  store.clear();  // nothing left to delete: no effect, no failure
  EXPECT_EQ(store.load(), "");
}

TEST_F(TokenStoreTest, UnusableFileLoadsAsNoToken) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"zero-length", [](const fs::path& p) { writeFile(p, {}); }},
      {"foreign bytes", [](const fs::path& p) { writeFile(p, randomBytes(200, 3)); }},
      {"plain token text", [](const fs::path& p) { writeFile(p, bytesOf("tok-unprotected")); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      // Tokens that cannot go into a header as they are.
      {"token too long", [](const fs::path& p) { writeFile(p, *protect(Bytes(kTokenMax + 1, 't'))); }},
      {"token with a line break", [](const fs::path& p) { writeFile(p, *protect(bytesOf("tok\r\nX-Evil: 1"))); }},
      {"token with a zero byte", [](const fs::path& p) { writeFile(p, *protect(Bytes{'t', 0, 'k'})); }},
      {"token with a blank", [](const fs::path& p) { writeFile(p, *protect(bytesOf("tok en"))); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir_ / ("token" + std::to_string(i++) + ".bin");
    c.make(p);
    EXPECT_EQ(TokenStore(p).load(), "");
  }
}

TEST_F(TokenStoreTest, FailedSaveKeepsExistingToken) {
  TokenStore store(dir_ / "token.bin");
  ASSERT_TRUE(store.save("tok-kept"));

  auto empty = store.save("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text, "empty");
  EXPECT_EQ(store.load(), "tok-kept");

  fs::create_directory(dir_ / "token.bin.tmp");
  auto blocked = store.save("tok-never-shown");
  ASSERT_FALSE(blocked);
  // The text is shown to the player and may reach the log: no token in it.
  EXPECT_EQ(blocked.error().text.find("tok-never-shown"), std::string::npos);
  EXPECT_EQ(store.load(), "tok-kept");
}

}  // namespace
}  // namespace companion

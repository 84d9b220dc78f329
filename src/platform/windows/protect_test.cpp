#include "platform/protect.h"
#include "platform/files.h"

#include <windows.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "testutil.h"

namespace companion::test {

// The Data Protection API keeps its keys with the Windows account itself.
std::function<void()> isolateProtectKey(const std::filesystem::path&) {
  return [] {};
}

}  // namespace companion::test

namespace companion {
namespace {

namespace fs = std::filesystem;

TEST(ProtectWindowsTest, FailureCarriesTheSystemText) {
  auto blob = platform::protectBlob(Bytes{'s', 'e', 'c', 'r', 'e', 't'});
  ASSERT_TRUE(blob) << blob.error().text;
  blob->back() ^= 0x01;
  auto back = platform::unprotectBlob(*blob);
  ASSERT_FALSE(back);
  const std::string prefix = "CryptUnprotectData: ";
  const std::string& text = back.error().text;
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  EXPECT_GT(text.size(), prefix.size());
  EXPECT_EQ(text.find("error "), std::string::npos) << "no system text: " << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(WriteFileAtomicWindowsTest, ReadOnlyLeftoverTempIsReplaced) {
  test::TempDir dir;
  const fs::path target = dir / "state.json";
  const fs::path tmp = dir / "state.json.tmp";
  test::writeFile(target, Bytes{'o', 'l', 'd'});
  test::writeFile(tmp, Bytes{'s', 't', 'a', 'l', 'e'});
  ASSERT_TRUE(::SetFileAttributesW(tmp.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_TRUE(platform::writeFileAtomic(target, Bytes{'n', 'e', 'w'}));
  EXPECT_EQ(test::readFile(target), (Bytes{'n', 'e', 'w'}));
  DWORD attrs = ::GetFileAttributesW(target.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES);
  EXPECT_FALSE(attrs & FILE_ATTRIBUTE_READONLY);
}

}  // namespace
}  // namespace companion

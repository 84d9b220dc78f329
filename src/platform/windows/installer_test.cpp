// The installer's platform steps on the system: the temporary directory,
// the signature check and the elevated start. Under Wine the check also
// passes a file signed by a certificate that no trusted root vouches for
// (the test's own), so what is proven here is that an unsigned file is
// refused and that a signed one is started; that the chain must end at a
// trusted root only Windows itself shows.
#include "platform/installer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testutil.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

// Points the user's temporary directory at dir for the life of the object.
class TempDirVariable {
 public:
  explicit TempDirVariable(const fs::path& dir) { SetEnvironmentVariableW(L"TMP", dir.c_str()); }
  ~TempDirVariable() { SetEnvironmentVariableW(L"TMP", nullptr); }
};

TEST(InstallerWindows, UnsignedFileIsRefusedSignedFileIsStarted) {
  test::TempDir dir;
  TempDirVariable tmp(dir.path());
  auto steps = platform::installerSteps();
  ASSERT_TRUE(steps) << steps.error().text;

  const fs::path unsignedFile = dir / "npcap-1.0.exe", signedFile = dir / "npcap-2.0.exe";
  fs::copy_file(COMPANION_MARK_PROGRAM, unsignedFile);
  fs::copy_file(COMPANION_MARK_PROGRAM_SIGNED, signedFile);
  EXPECT_TRUE(fs::exists(steps->dir / "npcap-1.0.exe")) << "the download goes to the user's temporary directory";

  auto refused = steps->verify(unsignedFile);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("npcap-1.0.exe: "), std::string::npos) << refused.error().text;
  auto passed = steps->verify(signedFile);
  EXPECT_TRUE(passed) << passed.error().text;

  auto started = steps->start(signedFile);
  ASSERT_TRUE(started) << started.error().text;
  EXPECT_TRUE(test::fileAppears(dir / "npcap-2.0.exe.ran", std::chrono::seconds(30)));
}

}  // namespace
}  // namespace companion

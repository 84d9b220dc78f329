// Every test in this binary runs with per-user places of its own: nothing it
// does reaches the real ones (the data directory above all). Set before
// main, through the C runtime so that getenv and child processes see them;
// removed at the end.
#include <stdlib.h>
#include <windows.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace {

class PrivateHome {
 public:
  PrivateHome() {
    // A test's child process (the same binary) keeps its parent's places.
    if (_wgetenv(L"COMPANION_TEST_HOME")) return;
    root_ = std::filesystem::temp_directory_path() / ("companion-home-" + std::to_string(std::random_device()()));
    for (const auto& [var, sub] : {std::pair{L"USERPROFILE", L"home"}, {L"LOCALAPPDATA", L"local"},
                                   {L"APPDATA", L"roaming"}}) {
      const auto place = root_ / sub;
      std::filesystem::create_directories(place);
      _wputenv_s(var, place.c_str());
    }
    _wputenv_s(L"COMPANION_TEST_HOME", root_.c_str());
  }
  ~PrivateHome() {
    if (root_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

const PrivateHome privateHome;

}  // namespace

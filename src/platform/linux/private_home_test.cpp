// Every test in this binary runs with per-user places of its own: nothing it
// does reaches the real home (protection key, autostart entry, lock file,
// data directory). Set before main, so that every test and every child
// process it starts sees them; removed at the end.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateHome {
 public:
  PrivateHome() {
    // A test's child process (the same binary) keeps its parent's places.
    if (::getenv("COMPANION_TEST_HOME")) return;
    std::string dir = (std::filesystem::temp_directory_path() / "companion-home-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    root_ = dir;
    for (const auto& [var, sub] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"},
                                   {"XDG_DATA_HOME", "data"}, {"XDG_CACHE_HOME", "cache"},
                                   {"XDG_RUNTIME_DIR", "run"}}) {
      const auto place = root_ / sub;
      std::filesystem::create_directory(place);
      std::filesystem::permissions(place, std::filesystem::perms::owner_all);
      ::setenv(var, place.c_str(), 1);
    }
    ::setenv("COMPANION_TEST_HOME", root_.c_str(), 1);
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

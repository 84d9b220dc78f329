// Helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>

#include "util/bytes.h"

namespace companion::test {

// A fresh directory, removed with everything in it at the end of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

Bytes readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, ByteView bytes);

}  // namespace companion::test

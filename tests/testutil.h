// Helpers shared by the tests.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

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
// Whether p exists, or comes to exist within limit (looked for every 50 ms);
// for marks that another process leaves.
bool fileAppears(const std::filesystem::path& p, std::chrono::milliseconds limit);

// An environment holding just vars, for code that takes its lookup.
std::function<std::optional<std::string>(const char*)> envOf(std::map<std::string, std::string> vars);

// Whether pattern (ECMAScript syntax on every platform; GoogleTest's own is
// poorer on Windows) is found in text.
::testing::AssertionResult matches(const std::string& text, const std::string& pattern);

}  // namespace companion::test

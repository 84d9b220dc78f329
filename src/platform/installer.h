// What the platform does to install the capture library. On Windows the
// program downloads the driver's installer and starts it elevated, after
// checking its signature; on Linux the distribution's libpcap is the
// capture library, and the user installs it through the package manager.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "util/error.h"

namespace companion::platform {

// The steps around a downloaded installer. Callers (and tests) may replace
// any of them.
struct InstallerSteps {
  // Where the download is written: the user's temporary directory.
  std::filesystem::path dir;
  // Passes only a file with a valid Authenticode signature (WinVerifyTrust,
  // generic verification, no user interface); the error is the check's.
  std::function<Status(const std::filesystem::path& file)> verify;
  // Starts the file with administrator rights (ShellExecuteW, verb
  // "runas"); the error is the system's text, e.g. when the user declines.
  std::function<Status(const std::filesystem::path& file)> start;
  // Opens a web page in the user's browser.
  std::function<Status(std::string_view url)> openPage;
};

// Windows: the steps. Linux: no download; the error, in German, names the
// package that holds the capture library.
Result<InstallerSteps> installerSteps();

}  // namespace companion::platform

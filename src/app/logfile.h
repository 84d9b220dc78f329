// The live run's log file in the data directory: companion.log, rotated to
// companion.log.1 when it has grown past 5 MiB, and its tail for reports.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace companion {

// Points the logger at dir/companion.log (rotated to companion.log.1 when
// larger than 5 MiB), and also at standard error when headless. If the file
// cannot be opened the logger stays on standard error.
void setupLog(const std::filesystem::path& dir, bool headless);

// The last n bytes of dir/companion.log, or all of it, or "" when unreadable.
std::string logTail(const std::filesystem::path& dir, size_t n);

}  // namespace companion

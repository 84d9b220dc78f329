// What differs between Windows and Linux, behind one interface. One
// implementation file per platform (platform/linux, platform/windows).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace companion::platform {

// Puts standard input, output and error into binary mode, so the bytes a
// run writes are the same on every platform.
void initStdio();

// Opens a file for appending (every write goes to its end), creating it
// readable by its owner only. Null on failure.
std::FILE* openAppendPrivate(const std::filesystem::path& path);

}  // namespace companion::platform

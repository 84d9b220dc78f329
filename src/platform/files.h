// Whole-file reads and the atomic replace that every persisted file goes
// through. Both take paths as the platform spells them (see utf8Path).
#pragma once

#include <cstdint>
#include <filesystem>

#include "util/bytes.h"
#include "util/error.h"

namespace companion::platform {

// The whole content of a file. Fails with a text naming the path when the
// file is missing, is a directory, cannot be read or holds more than max
// bytes (of which at most max + 1 are read); never throws.
Result<Bytes> readFile(const std::filesystem::path& path, size_t max = SIZE_MAX);

// Writes path + ".tmp" with the given mode, flushes it to disk, then
// renames it over path: a reader sees the old or the new content, never a
// mix or an empty file. Defined with each platform's protection code.
Status writeFileAtomic(const std::filesystem::path& path, ByteView bytes,
                       std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);

}  // namespace companion::platform

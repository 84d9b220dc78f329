// mask.bin in the data directory: the learned credentials as a compact JSON
// array of {"u": user name, "m": hash text}, protected for the user, so
// that a restart blanks them from the first byte on.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "pipeline/scrub.h"

namespace companion {

// The program writes mask.bin far smaller than this; a larger one is
// damaged and is not read further.
inline constexpr size_t kMaskFileMax = 1 << 20;

// The credentials stored at path; none when the file is missing, damaged,
// protected for someone else or not a list of such objects. An element
// whose "u" or "m" is present but not a string makes the whole file count
// as damaged.
std::vector<Secret> loadSecrets(const std::filesystem::path& path);

// Replaces path with the protected list. A failure only means the
// credentials are not known after a restart, so it is dropped.
void saveSecrets(const std::filesystem::path& path, const std::vector<Secret>& secrets);

// A masker that starts with the credentials at path and keeps path current.
std::unique_ptr<Masker> openMasker(const std::filesystem::path& path);

}  // namespace companion

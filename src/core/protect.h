// Per-user protection of small secret files, and the store of the device
// token.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace companion {

// Opaque bytes that only the same user on the same machine can unprotect.
// An empty input fails with "empty" without calling the platform.
Result<Bytes> protect(ByteView plain);
Result<Bytes> unprotect(ByteView blob);

// The longest device token this program takes.
inline constexpr size_t kTokenMax = 4096;
// Whether token can be sent as it is after "Bearer ": 1 to kTokenMax
// visible ASCII characters, no blank, nothing that could end a header.
bool isSendableToken(std::string_view token);

// The device token in token.bin, protected. Keeps nothing in memory.
class TokenStore {
 public:
  explicit TokenStore(std::filesystem::path path) : path_(std::move(path)) {}
  // The token, or "" when there is none, it cannot be read or it is not
  // sendable.
  std::string load() const;
  Status save(const std::string& token) const;
  void clear() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace companion

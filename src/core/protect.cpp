#include "core/protect.h"

#include <algorithm>
#include <system_error>

#include "platform/files.h"
#include "platform/protect.h"

namespace companion {

Result<Bytes> protect(ByteView plain) {
  if (plain.empty()) return fail("empty");
  return platform::protectBlob(plain);
}

Result<Bytes> unprotect(ByteView blob) {
  if (blob.empty()) return fail("empty");
  return platform::unprotectBlob(blob);
}

// The token never appears in a log line or an error text: errors come from
// protect and writeFileAtomic, which name paths only.

bool isSendableToken(std::string_view token) {
  return !token.empty() && token.size() <= kTokenMax &&
         std::ranges::all_of(token, [](char c) { return c > ' ' && c < 0x7f; });
}

std::string TokenStore::load() const {
  // A protected token of kTokenMax bytes is far below this.
  auto blob = platform::readFile(path_, 64 << 10);
  if (!blob) return "";
  auto plain = unprotect(*blob);
  if (!plain) return "";
  std::string token(plain->begin(), plain->end());
  return isSendableToken(token) ? token : "";
}

Status TokenStore::save(const std::string& token) const {
  auto blob = protect(ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  if (!blob) return std::unexpected(blob.error());
  return platform::writeFileAtomic(path_, *blob);
}

void TokenStore::clear() const {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace companion

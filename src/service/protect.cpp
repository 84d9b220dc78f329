#include "service/protect.h"

#include <fstream>
#include <system_error>

#include "platform/protect.h"

namespace companion {

// writeFileAtomic lives with each platform: the flush to disk and the
// replacing rename are platform calls.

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

std::string TokenStore::Load() const {
  // istream::read, unlike a streambuf iterator, turns a failing read (the
  // path is a directory, an I/O error) into badbit instead of throwing.
  std::ifstream in(path_, std::ios::binary);
  if (!in) return "";
  Bytes blob;
  char buf[4096];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) blob.insert(blob.end(), buf, buf + in.gcount());
  if (in.bad()) return "";
  auto plain = unprotect(blob);
  if (!plain) return "";
  return std::string(plain->begin(), plain->end());
}

Status TokenStore::Save(const std::string& token) const {
  auto blob = protect(ByteView(reinterpret_cast<const uint8_t*>(token.data()), token.size()));
  if (!blob) return std::unexpected(blob.error());
  return writeFileAtomic(path_, *blob);
}

void TokenStore::Clear() const {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace companion

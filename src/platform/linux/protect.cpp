// Protection on Linux: libsodium's secretbox under a random per-user key in
// $XDG_CONFIG_HOME/varnhold-companion/protect.key, kept outside the data
// directory so that a copied data directory does not carry its key along.
//
// Blob format: "VCP1" | 24-byte nonce | secretbox (16-byte tag + ciphertext).
//
// The key is read from disk on every call: there is no shared state, and a
// key created by another process is picked up at once.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/protect.h"

namespace companion {

namespace {

namespace fs = std::filesystem;

std::string sysText(int err) { return std::system_category().message(err); }

// "what path: system text" for the current errno, read before anything
// else can change it.
std::string errnoText(std::string_view what, const fs::path& p) {
  const int err = errno;
  return fmt::format("{} {}: {}", what, p.string(), sysText(err));
}

// Writes all of bytes to fd, retrying short writes and interruptions.
Status writeAll(int fd, ByteView bytes, const fs::path& name) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoText("write", name));
    }
    done += size_t(n);
  }
  return {};
}

constexpr std::array<uint8_t, 4> kMagic = {'V', 'C', 'P', '1'};
constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr size_t kHeader = kMagic.size() + crypto_secretbox_NONCEBYTES;

static_assert(kKeySize == 32);

Status initSodium() {
  // sodium_init is safe to call from several threads; the static runs it once.
  static const int rc = sodium_init();
  if (rc < 0) return fail("protect: libsodium failed to initialise");
  return {};
}

Result<fs::path> keyDir() {
  // XDG: a relative $XDG_CONFIG_HOME is invalid and ignored.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "varnhold-companion";
  const char* home = std::getenv("HOME");
  if (!home || !*home) return fail("protect key: neither XDG_CONFIG_HOME nor HOME is set");
  return fs::path(home) / ".config" / "varnhold-companion";
}

// Creates dir and any missing parents with mode 0700.
Status makeDirs(const fs::path& dir) {
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return fail("protect key: " + errnoText("mkdir", cur));
  }
  return {};
}

// The key bytes, wiped when they go out of scope.
struct Key {
  std::array<uint8_t, kKeySize> bytes{};
  ~Key() { sodium_memzero(bytes.data(), bytes.size()); }
};

enum class ReadKey { ok, missing };

// Reads an existing key file; a file of any other size than 32 bytes is an
// error and is left as it is (replacing it would orphan what it protects).
Result<ReadKey> readKey(const fs::path& file, Key& key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return ReadKey::missing;
    return fail("protect key: " + errnoText("open", file));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(fmt::format("protect key: stat {}: {}", file.string(), sysText(err)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("protect key: {} is not a regular file", file.string()));
  }
  if (st.st_size != off_t(kKeySize)) {
    ::close(fd);
    return fail(fmt::format("protect key: {} has {} bytes, want {}", file.string(),
                            st.st_size, kKeySize));
  }
  size_t done = 0;
  while (done < kKeySize) {
    ssize_t n = ::read(fd, key.bytes.data() + done, kKeySize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      ::close(fd);
      return fail(fmt::format("protect key: read {}: {}", file.string(),
                              n < 0 ? sysText(err) : "short file"));
    }
    done += size_t(n);
  }
  ::close(fd);
  return ReadKey::ok;
}

// Writes a fresh random key to a private temporary file and links it to
// the key's name. link() never replaces: when another process got there
// first, its key wins and ours is discarded, so every process ends up with
// the same key, and no reader ever sees a partly written key file.
Status createKey(const fs::path& file) {
  Key fresh;
  randombytes_buf(fresh.bytes.data(), fresh.bytes.size());
  std::string tmpl = file.string() + ".XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // created with mode 0600
  if (fd < 0) return fail("protect key: " + errnoText("create", tmpl));
  const fs::path tmp = tmpl;
  auto done = [&](Status st) -> Status {
    ::unlink(tmp.c_str());
    return st;
  };
  auto w = writeAll(fd, fresh.bytes, tmp);
  if (w && ::fsync(fd) != 0)
    w = fail(errnoText("fsync", tmp));
  if (::close(fd) != 0 && w) w = fail(errnoText("close", tmp));
  if (!w) return done(fail("protect key: " + w.error().text));
  if (::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST)
    return done(fail("protect key: " + errnoText("link", file)));
  return done({});
}

Status loadKey(Key& key) {
  if (auto s = initSodium(); !s) return s;
  auto dir = keyDir();
  if (!dir) return std::unexpected(dir.error());
  if (auto s = makeDirs(*dir); !s) return s;
  const fs::path file = *dir / "protect.key";
  auto r = readKey(file, key);
  if (!r) return std::unexpected(r.error());
  if (*r == ReadKey::ok) return {};
  if (auto s = createKey(file); !s) return s;
  r = readKey(file, key);
  if (!r) return std::unexpected(r.error());
  if (*r == ReadKey::missing)
    return fail(fmt::format("protect key: {} vanished after creation", file.string()));
  return {};
}

}  // namespace

Status platform::writeFileAtomic(const fs::path& path, ByteView bytes, fs::perms mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  const mode_t bits = static_cast<mode_t>(mode) & 07777;
  // Whatever is at the temporary name goes first, a link as a link, and the
  // file is then made afresh: it can neither follow a link planted there
  // nor reuse a file that someone else holds open. Writers of one path
  // never overlap (each path has one writer at a time), so the name is
  // free between the two calls unless someone else takes it, and then the
  // create fails.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(errnoText("remove", tmp));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) return fail(errnoText("open", tmp));

  auto closeWith = [&](Status st) -> Status {
    ::close(fd);
    return st;
  };
  // The umask may have taken bits away; the renamed file must carry exactly
  // the requested ones.
  if (::fchmod(fd, bits) != 0) return closeWith(fail(errnoText("chmod", tmp)));
  if (auto w = writeAll(fd, bytes, tmp); !w) return closeWith(w);
  // Flushed before the rename: after a power loss the target holds either
  // the old content or the complete new one, never an empty file.
  if (::fsync(fd) != 0)
    return closeWith(fail(errnoText("fsync", tmp)));
  if (::close(fd) != 0) return fail(errnoText("close", tmp));

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    return fail(fmt::format("rename {} {}: {}", tmp.string(), path.string(), sysText(err)));
  }
  return {};
}

namespace platform {

Result<Bytes> protectBlob(ByteView plain) {
  Key key;
  if (auto s = loadKey(key); !s) return std::unexpected(s.error());
  Bytes out(kHeader + crypto_secretbox_MACBYTES + plain.size());
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  uint8_t* nonce = out.data() + kMagic.size();
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + kHeader, plain.data(), plain.size(), nonce, key.bytes.data());
  return out;
}

Result<Bytes> unprotectBlob(ByteView blob) {
  if (blob.size() < kHeader + crypto_secretbox_MACBYTES ||
      !std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
    return fail("unprotect: not protected data");
  Key key;
  if (auto s = loadKey(key); !s) return std::unexpected(s.error());
  Bytes out(blob.size() - kHeader - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(out.data(), blob.data() + kHeader, blob.size() - kHeader,
                                 blob.data() + kMagic.size(), key.bytes.data()) != 0)
    return fail("unprotect: damaged data or protected under another key");
  return out;
}

}  // namespace platform

}  // namespace companion

#include "spool/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/io.h"
#include "platform/platform.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

std::unexpected<Error> ioError(std::string_view op, const fs::path& path, std::string_view why) {
  return fail(fmt::format("{} {}: {}", op, platform::utf8Text(path), why));
}

class DiskAppendFile : public AppendFile {
 public:
  DiskAppendFile(fs::path path, std::FILE* f) : path_(std::move(path)), f_(f) {}
  ~DiskAppendFile() override { std::fclose(f_); }

  Status write(ByteView bytes) override {
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
      return ioError("write", path_, errno ? std::strerror(errno) : "short write");
    return {};
  }

  Status sync() override {
    if (auto st = platform::syncFile(f_); !st) return ioError("sync", path_, st.error().text);
    return {};
  }

  Result<int64_t> size() override {
    std::error_code ec;
    const auto n = fs::file_size(path_, ec);
    if (ec) return ioError("stat", path_, ec.message());
    return int64_t(n);
  }

 private:
  const fs::path path_;
  std::FILE* const f_;
};

class DiskReadableFile : public ReadableFile {
 public:
  DiskReadableFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~DiskReadableFile() override { platform::closeFd(fd_); }

  Result<int64_t> size() override {
    const int64_t n = platform::fileSize(fd_);
    if (n < 0) return ioError("stat", path_, std::strerror(errno));
    return n;
  }

  // One system call for a block: no seek, no stream buffer in between.
  Result<size_t> readAt(int64_t off, std::span<uint8_t> out) override {
    const ptrdiff_t n = platform::readAt(fd_, off, out);
    if (n < 0) return ioError("read", path_, std::strerror(errno));
    return size_t(n);
  }

 private:
  const fs::path path_;
  const int fd_;
};

class DiskFiles : public SpoolFiles {
 public:
  Result<std::unique_ptr<AppendFile>> openAppend(const fs::path& path) override {
    std::FILE* f = platform::openAppendPrivate(path);
    if (!f) return ioError("open", path, std::strerror(errno));
    // Unbuffered: a failed write must leave nothing behind that a later
    // flush or close could still add to the file.
    std::setvbuf(f, nullptr, _IONBF, 0);
    auto file = std::make_unique<DiskAppendFile>(path, f);
    if (auto st = platform::syncDir(path.parent_path()); !st)
      return ioError("sync", path.parent_path(), st.error().text);
    return file;
  }

  Result<std::unique_ptr<ReadableFile>> openRead(const fs::path& path) override {
    const int fd = platform::openReadOnly(path);
    if (fd < 0) return ioError("open", path, std::strerror(errno));
    return std::make_unique<DiskReadableFile>(path, fd);
  }

  Status truncate(const fs::path& path, int64_t size) override {
    std::error_code ec;
    fs::resize_file(path, uintmax_t(size), ec);
    if (ec) return ioError("truncate", path, ec.message());
    return {};
  }

  Status remove(const fs::path& path) override {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return ioError("remove", path, ec.message());
    return {};
  }
};

}  // namespace

std::unique_ptr<SpoolFiles> newDiskFiles() { return std::make_unique<DiskFiles>(); }

}  // namespace companion

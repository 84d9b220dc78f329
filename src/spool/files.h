// The file operations of the spool, behind an interface so that tests can
// make them fail the way a full or failing disk does.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "util/bytes.h"
#include "util/error.h"

namespace companion {

// A file opened for appending.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  // Writes all of bytes at the end of the file, or fails. After a failure
  // any prefix of bytes may have reached the file.
  virtual Status write(ByteView bytes) = 0;
  // Flushes everything written so far to stable storage.
  virtual Status sync() = 0;
  // The bytes now in the file.
  virtual Result<int64_t> size() = 0;
};

// A file opened for reading.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual Result<int64_t> size() = 0;
  // Reads up to out.size() bytes at off; fewer only at the end of the file.
  virtual Result<size_t> readAt(int64_t off, std::span<uint8_t> out) = 0;
};

class SpoolFiles {
 public:
  virtual ~SpoolFiles() = default;
  // Opens path for appending, creating it readable by its owner only. When
  // it returns, the file's directory entry is on stable storage too.
  virtual Result<std::unique_ptr<AppendFile>> openAppend(const std::filesystem::path& path) = 0;
  virtual Result<std::unique_ptr<ReadableFile>> openRead(const std::filesystem::path& path) = 0;
  virtual Status truncate(const std::filesystem::path& path, int64_t size) = 0;
  // Removing a file that does not exist succeeds.
  virtual Status remove(const std::filesystem::path& path) = 0;
};

// The files on disk.
std::unique_ptr<SpoolFiles> newDiskFiles();

}  // namespace companion

// Plain file and command-line access where Windows differs: wide-character
// paths and arguments, and reads that return what a pipe has so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace companion::platform {

// A path from UTF-8 text, whatever the platform's narrow encoding.
inline std::filesystem::path utf8Path(std::string_view s) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

// A path as UTF-8 text, for messages and log lines.
inline std::string utf8Text(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The identity of a file: its device (volume) and its inode (file index).
struct FileId {
  uint64_t volume = 0, index = 0;
  bool operator==(const FileId&) const = default;
};

// The file that path names, links followed; none when it cannot be examined
// (it does not exist, for one).
std::optional<FileId> fileId(const std::filesystem::path& path);
// The file that standard input reads; none for a pipe, a terminal, or
// where the system does not tell.
std::optional<FileId> stdinFileId();

// True when f writes to a terminal (a console on Windows).
bool isTerminal(std::FILE* f);

// The descriptor of standard input for readSome.
inline constexpr int kStdinFd = 0;

// Opens a file read-only in binary mode. A descriptor for readSome, or -1
// with errno set.
int openReadOnly(const std::filesystem::path& path);

void closeFd(int fd);

// Reads up to out.size() bytes at offset off of a file opened with
// openReadOnly, fewer only at its end: the count, or -1 with errno set.
// Whether the file position moves is unspecified.
ptrdiff_t readAt(int fd, int64_t off, std::span<uint8_t> out);

// The size of a file opened with openReadOnly, or -1 with errno set.
int64_t fileSize(int fd);

// Reads up to out.size() bytes, returning as soon as some are there (a pipe
// does not wait for the buffer to fill): the count, 0 at the end of input,
// or -1 with errno set.
ptrdiff_t readSome(int fd, std::span<uint8_t> out);

// Creates a file, or truncates an existing one, for reading and writing in
// binary mode (permission bits 0666 before the umask where files have them).
// Null with errno set on failure.
std::FILE* createTruncate(const std::filesystem::path& path);

// The arguments after the program name, as UTF-8.
std::vector<std::string> commandLineArgs(int argc, char** argv);

}  // namespace companion::platform

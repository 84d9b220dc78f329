// What the self-update needs from the system: renames that replace their
// target, and a program started on its own, with no window and no terminal,
// that this process can end again.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "util/error.h"

namespace companion::platform {

// Renames from to to, replacing an existing to (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows, rename on Linux, where the
// replacement is atomic: to names the old or the new file, never nothing).
Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Keeps the file at from also under the name to, replacing an existing to.
// On Linux from stays in place (a second link, or a copy where the file
// system has no links), so a crash at any moment leaves a file at from; on
// Windows, where the name of a running program cannot be taken over in one
// step, from is renamed to to.
Status keepAside(const std::filesystem::path& from, const std::filesystem::path& to);

// A program started by startDetached.
class Child {
 public:
  virtual ~Child() = default;
  // Ends the program at once (SIGKILL, TerminateProcess) and waits briefly
  // for it to be gone. Does nothing when it has ended already.
  virtual void kill() = 0;
};

// Starts program with args (without the program name) detached from this
// process: on Windows CreateProcessW with DETACHED_PROCESS |
// CREATE_NEW_PROCESS_GROUP and a hidden window, on Linux posix_spawn in a new
// session with the standard streams on /dev/null. No handle or descriptor of
// this process is inherited.
Result<std::unique_ptr<Child>> startDetached(const std::filesystem::path& program,
                                             const std::vector<std::string>& args);

}  // namespace companion::platform

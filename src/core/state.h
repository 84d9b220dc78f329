// The persisted settings of the live run, state.json in the data directory,
// and the random hexadecimal texts that name this installation's history.
//
// The file is one JSON object with its members in a fixed order
// ("epoch", "device_id", "paused", "skip_version"), indented by two blanks,
// without a final line break; members holding their zero value are left
// out, except "epoch", which is always written. It is replaced whole after
// every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace companion {

// n bytes from the system's cryptographically secure random source as 2n
// lower-case hexadecimal digits, high nibble first.
std::string randomHex(size_t n);

class State {
 public:
  // The four stored values. get hands out a copy; update's change assigns them.
  struct Fields {
    std::string epoch;        // 16 lower-case hex digits, made once by loadState
    int64_t deviceId = 0;     // 0: the service does not know this device yet
    bool paused = false;      // recording paused by the user
    std::string skipVersion;  // a version whose update failed; "" for none
  };

  // Use loadState; this makes a record without reading or writing anything.
  State(std::filesystem::path path, Fields fields)
      : path_(std::move(path)), fields_(std::move(fields)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Fields get() const;

  // Runs change under the lock, then saves (also when nothing changed).
  // change must do nothing but assign fields: it runs while mu_ is held.
  void update(const std::function<void(Fields&)>& change);

  // Writes the current fields to path(). A failed write is dropped: the
  // values in memory stay in force and the next save tries again.
  void save() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;  // dir/state.json, fixed at construction
  mutable std::mutex mu_;             // also held across the file write of save
  Fields fields_;                     // guarded by mu_
};

// The program writes state.json far smaller than this; a larger one is
// damaged and is not read further.
inline constexpr size_t kStateFileMax = 1 << 20;

// Loads dir/state.json. A missing, unreadable or damaged file reads as
// empty; a member of the wrong type is left at its zero value. When no
// epoch results, a new one is made and the file is written at once.
// Never fails.
std::unique_ptr<State> loadState(const std::filesystem::path& dir);

}  // namespace companion

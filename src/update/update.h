// The self-update: the signed manifest, the download of the new program
// file beside the running one, the swap while no game is played, the
// hand-off to the new process and the rollback when it does not report back.
//
// Files beside the running program P: P.new (downloaded and verified),
// P.old (the previous program, deleted by the next start), P.bad (a new
// program that failed to take over). The new process announces itself by
// creating the hand-off file whose path it receives with --handoff.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.h"
#include "core/stats.h"
#include "platform/process.h"
#include "util/bytes.h"
#include "util/error.h"

namespace companion {

inline constexpr size_t kManifestCap = 1 << 20;         // latest.json
inline constexpr size_t kSignatureCap = 4096;           // latest.json.sig
inline constexpr size_t kProgramCap = 200u << 20;       // the program file

// latest.json. Unknown keys are ignored, missing ones stay empty.
struct Manifest {
  struct Exe {
    std::string url;     // absolute, any host
    std::string sha256;  // 64 hexadecimal digits, either case
    int64_t size = 0;    // part of the format; not used
  };
  std::string version;
  Exe exe;
};

// GETs url and returns at most max bytes of a 200 answer (the service's
// fetch, wired by the application).
using FetchFn = std::function<Result<Bytes>(std::string_view url, size_t max)>;

// Fetches server + "/downloads/companion/latest.json" and its ".sig", then
// verifies the manifest's bytes as served with pure Ed25519 under keyText
// (the base64 of the 32-byte public key, white space around it ignored).
// Errors: the fetch's, "update key broken", "latest.json: signature invalid",
// or the JSON decoder's.
Result<Manifest> checkUpdate(const FetchFn& fetch, std::string_view server, std::string_view keyText);

// Whether dotted version a is newer than b: parts compared as decimal
// numbers from the left, a missing or non-numeric part counting as 0
// (1.10 > 1.9, 1.2 == 1.2.0, 1.2-beta == 1.0).
bool newerVersion(std::string_view a, std::string_view b);

// The arguments of the new process: "--handoff" and handoffPath, then own
// (the running program's arguments) without any "--handoff"/"-handoff"
// and the argument after it.
std::vector<std::string> handoffArgs(const std::string& handoffPath, const std::vector<std::string>& own);

class Updater {
 public:
  using Clock = std::chrono::steady_clock;

  // Where Apply has got to; tests end the process there.
  enum class ApplyStep { setAside, placed, started };

  // What the updater reads from its surroundings. The defaults of the
  // optional members are the real ones.
  struct Options {
    std::string server{};
    FetchFn fetch{};
    std::function<void()> release{};  // gives up the single-instance lock
    std::function<void()> quit{};     // ends the application
    std::string key{};                // the update public key (base64)
    std::string version{};            // the running program's version
    std::vector<std::string> args{};  // the running program's arguments, without its name
    std::filesystem::path exe{};      // the running program file; empty: platform::exePath()
    std::filesystem::path handoffDir{};
    std::function<Clock::time_point()> now = Clock::now;
    std::function<void(std::chrono::milliseconds)> sleep{};  // default: this thread sleeps
    std::function<Result<std::unique_ptr<platform::Child>>(const std::filesystem::path&,
                                                           const std::vector<std::string>&)>
        start = platform::startDetached;
    std::function<void(ApplyStep)> onStep{};  // may be empty
  };

  Updater(Options opts, State& state, Stats& stats);

  // One check: fetch and verify the manifest, download and verify a newer
  // program into P.new. Returns the text the tray shows after "Stand: ",
  // mostly the new status. Safe from any thread; two checks at once may
  // both download.
  std::string check();

  // The schedule, on the update thread; never returns: the first check
  // 30 s after the start, then hourly; the swap is tried every 30 s while
  // an update is ready, once no game traffic has been seen for 120 s.
  [[noreturn]] void run();

  // One round of run after its first pause: checks when nextCheck has come,
  // applies a ready update when the game is idle, sleeps 30 s. Returns the
  // next check time.
  Clock::time_point round(Clock::time_point nextCheck);

  // Swaps P.new in, starts it and waits up to about 30 s for its hand-off
  // file: then release and quit; else kill it and roll back. On the update
  // thread only; does nothing without a ready update.
  void apply();

  // The German status text; empty until the first check.
  std::string status() const;
  // The version downloaded and waiting for the swap; "" when none.
  std::string readyVersion() const;
  // Asks the update thread to swap a ready update in now, game or not
  // (the player's own choice); returns at once. Without a ready update the
  // request is dropped at the next round.
  void installNow();

 private:
  void rollback(const std::filesystem::path& p, const std::filesystem::path& old, const Manifest& m,
                const Error& cause);
  std::string setStatus(std::string text);
  void clearReady();
  void sleep(std::chrono::milliseconds d);
  // The pause between rounds; ends early for installNow.
  void pauseRound();

  const Options opts_;
  const std::filesystem::path exe_;
  State& state_;
  Stats& stats_;
  mutable std::mutex mu_;          // never held while downloading or applying
  std::optional<Manifest> ready_;  // guarded by mu_
  std::string status_;             // guarded by mu_
  bool installNow_ = false;        // guarded by mu_; taken by the next round
  std::condition_variable wake_;   // signals installNow_
};

}  // namespace companion

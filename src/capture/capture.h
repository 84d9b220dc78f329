// Live capture on every suitable adapter: a loop that loads the capture
// library, lists the adapters every 15 s and opens each new one with the
// game's filter, and one reader per open adapter that puts every captured
// frame into the recorder's queue. It copes with a machine without the
// library (picked up once installed), with adapters that appear later and
// with captures that end (reopened at a later pass). It reports on the
// status board: the library's state, the last listing error, and per
// adapter (by display name) "aktiv", "Fehler: …" or "beendet: …".
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "core/frame.h"
#include "core/stats.h"
#include "platform/pcaplib.h"
#include "util/channel.h"
#include "util/error.h"

namespace companion {

constexpr auto kCapturePoll = std::chrono::seconds(15);
constexpr int kCaptureSnapLen = 262144;
constexpr int kCaptureTimeoutMs = 200;
constexpr int kCaptureBufferSize = 8 << 20;
// Only the game's server ports reach the program: the driver filters.
constexpr const char kCaptureFilter[] = "tcp and (port 47300 or port 48000 or port 48001)";

// The library's state for the status board: whether it could be loaded,
// and its version text (empty when not loaded). Loads it if it is not yet.
struct CaptureLibrary {
  bool loaded = false;
  std::string version;
};
CaptureLibrary npcapAvailable();

// Whether scan opens this adapter: not a loopback (by flag, or "Loopback"
// in its name), and with at least one IPv4 address, plain or IPv4-mapped.
bool capturable(const pcap_if_t& dev);

// Why an adapter could not be opened. permissionDenied: the system refused
// the capture itself (the program lacks the right to capture).
struct OpenError {
  std::string text;
  bool permissionDenied = false;
};

// An active, filtered capture handle, and whether its time stamps carry
// nanoseconds (as granted) rather than microseconds.
struct OpenHandle {
  pcap_t* handle = nullptr;
  bool nanoseconds = false;
};

// Opens one adapter with the capture settings and the filter.
std::expected<OpenHandle, OpenError> openHandle(const platform::PcapLib& lib, const std::string& name);

class LiveCapture {
 public:
  LiveCapture(Channel<Frame>& out, Stats& stats) : out_(out), stats_(stats) {}
  LiveCapture(const LiveCapture&) = delete;
  LiveCapture& operator=(const LiveCapture&) = delete;

  // Polls forever, the first time at once: records the library's state,
  // and scans when it is loaded. Never returns.
  [[noreturn]] void loop(std::chrono::milliseconds interval = kCapturePoll);

  // One pass over the adapter list: opens each capturable adapter that has
  // no reader yet and starts its reader. Only the loop's thread calls it
  // (tests call it in its place), so one adapter never gets two readers.
  void scan(const platform::PcapLib& lib);

  // The adapters (by name) with a running reader.
  size_t openCount();

 private:
  // The reader of one adapter, on a thread of its own; the only user of
  // handle, which it closes when the capture ends.
  void read(const platform::PcapLib& lib, std::string name, std::string display, OpenHandle open,
            int linktype);

  Channel<Frame>& out_;
  Stats& stats_;
  std::mutex mu_;
  std::map<std::string, pcap_t*> open_;  // guarded by mu_; never held while calling the library
  // Loop thread only.
  CaptureLibrary library_;  // as found by the last poll
  std::string captureErr_;  // the last listing error of the run; a later success keeps it
  bool hintLogged_ = false;
};

// Starts loop of a new LiveCapture on a thread of its own and returns at
// once. The capture lives until the process ends.
void startCapture(Channel<Frame>& queue, Stats& stats);

}  // namespace companion

// The status board of one run. Every operation locks mu_ for its whole
// effect; only setUpload runs caller code under the lock (lock order:
// Stats before Spool).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/timeutil.h"

namespace companion {

struct UploadStatus {
  std::string state;
  int64_t device = 0;
  uint64_t lastAck = 0;
  std::optional<Timestamp> lastAckAt;
  int64_t sent = 0;
  int64_t backlog = 0;
  std::string error;
};

// A copy of the board, taken under the lock.
struct StatsSnapshot {
  Timestamp started;
  std::map<std::string, int64_t> packets, bytes, logins;
  int64_t emittedBytes = 0;
  int64_t gaps = 0;
  std::optional<Timestamp> lastGameTraffic;
  std::map<std::string, std::string> adapters;
  std::string captureError;
  bool npcapLoaded = false;
  std::string npcapVersion;
  UploadStatus upload;
  std::vector<std::string> recentErrors;
};

// The snapshot's JSON form: 13 keys, sorted; unset times as 0001-01-01T00:00:00Z.
nlohmann::json toJson(const StatsSnapshot& s);
nlohmann::json toJson(const UploadStatus& u);

// "48001 S→C" / "48001 C→S".
std::string dirName(uint16_t port, bool fromServer);

class Stats {
 public:
  explicit Stats(WallClock clock = wallNow);

  void packet(uint16_t port, bool fromServer, int64_t payloadLen);
  void emitted(int64_t n);
  void gap();
  void login(const std::string& outcome);
  void adapter(const std::string& name, const std::string& status);
  void setUpload(const std::function<void(UploadStatus&)>& change);
  void error(const std::string& message);
  bool gameActive(std::chrono::nanoseconds window) const;
  StatsSnapshot snapshot() const;

  // Set by the adapter capture; each call takes the lock.
  void setCapture(std::string captureErr, bool npcapLoaded, std::string npcapVer);

 private:
  const WallClock clock_;
  mutable std::mutex mu_;
  StatsSnapshot s_;  // guarded by mu_; recentErrors never exceeds 50 entries
  // Guarded by mu_: each direction's entries in s_.packets and s_.bytes,
  // which are never erased, so the pointers stay valid.
  struct Counters {
    int64_t* packets;
    int64_t* bytes;
  };
  std::map<std::pair<uint16_t, bool>, Counters> counters_;
};

}  // namespace companion

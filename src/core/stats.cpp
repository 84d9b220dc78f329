#include "core/stats.h"

#include "util/log.h"

namespace companion {
namespace {

constexpr size_t kMaxErrors = 50;
constexpr uint16_t kGamePort = 48001;

nlohmann::json timeJson(const std::optional<Timestamp>& t) {
  return t ? rfc3339Nano(*t) : std::string("0001-01-01T00:00:00Z");
}

}  // namespace

std::string dirName(uint16_t port, bool fromServer) {
  return std::to_string(port) + (fromServer ? " S\u2192C" : " C\u2192S");
}

nlohmann::json toJson(const UploadStatus& u) {
  nlohmann::json j = {
      {"state", u.state},          {"last_ack", u.lastAck},  {"last_ack_at", timeJson(u.lastAckAt)},
      {"sent_bytes", u.sent},      {"backlog_bytes", u.backlog},
  };
  if (u.device != 0) j["device"] = u.device;
  if (!u.error.empty()) j["error"] = u.error;
  return j;
}

nlohmann::json toJson(const StatsSnapshot& s) {
  nlohmann::json j = {
      {"started", rfc3339Nano(s.started)},
      {"packets", nlohmann::json(s.packets)},
      {"bytes", nlohmann::json(s.bytes)},
      {"emitted_bytes", s.emittedBytes},
      {"gaps", s.gaps},
      {"logins", nlohmann::json(s.logins)},
      {"last_game_traffic", timeJson(s.lastGameTraffic)},
      {"adapters", nlohmann::json(s.adapters)},
      {"capture_error", s.captureError},
      {"npcap_loaded", s.npcapLoaded},
      {"npcap_version", s.npcapVersion},
      {"upload", toJson(s.upload)},
      {"recent_errors", s.recentErrors.empty() ? nlohmann::json(nullptr)
                                                : nlohmann::json(s.recentErrors)},
  };
  // Empty maps must stay objects, not null.
  for (const char* k : {"packets", "bytes", "logins", "adapters"})
    if (j[k].is_null()) j[k] = nlohmann::json::object();
  return j;
}

Stats::Stats(WallClock clock) : clock_(std::move(clock)) { s_.started = clock_(); }

void Stats::packet(uint16_t port, bool fromServer, int64_t payloadLen) {
  const auto now = port == kGamePort ? std::optional(clock_()) : std::nullopt;
  std::lock_guard lk(mu_);
  // Called for every game segment: a direction's two counters are found by
  // its port and side, and named only the first time.
  auto [it, fresh] = counters_.try_emplace({port, fromServer});
  if (fresh) {
    const std::string k = dirName(port, fromServer);
    it->second = {&s_.packets[k], &s_.bytes[k]};
  }
  *it->second.packets += 1;
  *it->second.bytes += payloadLen;
  if (now) s_.lastGameTraffic = now;
}

void Stats::emitted(int64_t n) {
  std::lock_guard lk(mu_);
  s_.emittedBytes += n;
}

void Stats::gap() {
  std::lock_guard lk(mu_);
  s_.gaps += 1;
}

void Stats::login(const std::string& outcome) {
  {
    std::lock_guard lk(mu_);
    s_.logins[outcome] += 1;
  }
  logf("login connection: {}", outcome);
}

void Stats::adapter(const std::string& name, const std::string& status) {
  std::lock_guard lk(mu_);
  s_.adapters[name] = status;
}

void Stats::setUpload(const std::function<void(UploadStatus&)>& change) {
  std::lock_guard lk(mu_);
  change(s_.upload);
}

void Stats::error(const std::string& message) {
  std::string entry = rfc3339Seconds(clock_()) + " " + message;
  std::lock_guard lk(mu_);
  s_.recentErrors.push_back(std::move(entry));
  if (s_.recentErrors.size() > kMaxErrors)
    s_.recentErrors.erase(s_.recentErrors.begin(),
                          s_.recentErrors.end() - static_cast<ptrdiff_t>(kMaxErrors));
}

bool Stats::gameActive(std::chrono::nanoseconds window) const {
  const auto now = clock_();
  std::lock_guard lk(mu_);
  return s_.lastGameTraffic && now - *s_.lastGameTraffic < window;
}

StatsSnapshot Stats::snapshot() const {
  std::lock_guard lk(mu_);
  return s_;
}

void Stats::setCapture(std::string captureErr, bool npcapLoaded, std::string npcapVer) {
  std::lock_guard lk(mu_);
  s_.captureError = std::move(captureErr);
  s_.npcapLoaded = npcapLoaded;
  s_.npcapVersion = std::move(npcapVer);
}

}  // namespace companion

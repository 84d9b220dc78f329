#include "core/state.h"

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "platform/files.h"
#include "util/log.h"

namespace companion {
namespace {

std::string encode(const State::Fields& f) {
  nlohmann::ordered_json j;
  j["epoch"] = f.epoch;
  if (f.deviceId != 0) j["device_id"] = f.deviceId;
  if (f.paused) j["paused"] = true;
  if (!f.skipVersion.empty()) j["skip_version"] = f.skipVersion;
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Takes the members with the four keys whose values have the right type;
// everything else is ignored.
State::Fields decode(const std::string& text) {
  State::Fields f;
  const auto j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return f;  // also a parse error, which yields "discarded"
  if (auto it = j.find("epoch"); it != j.end() && it->is_string()) f.epoch = it->get<std::string>();
  if (auto it = j.find("device_id"); it != j.end()) {
    // A plain get<int64_t>() would turn 18446744073709551615 into -1.
    if (it->is_number_unsigned()) {
      const auto v = it->get<uint64_t>();
      if (v <= uint64_t(std::numeric_limits<int64_t>::max())) f.deviceId = int64_t(v);
    } else if (it->is_number_integer()) {
      f.deviceId = it->get<int64_t>();
    }
  }
  if (auto it = j.find("paused"); it != j.end() && it->is_boolean()) f.paused = it->get<bool>();
  if (auto it = j.find("skip_version"); it != j.end() && it->is_string())
    f.skipVersion = it->get<std::string>();
  return f;
}

}  // namespace

std::string randomHex(size_t n) {
  // Thread-safe one-time initialisation. Without a working random source
  // the program cannot make identifiers that others must not guess.
  static const int init = sodium_init();
  if (init < 0) {
    logf("random: libsodium failed to initialise");
    std::abort();
  }
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), n);
  std::string hex(2 * n + 1, '\0');  // sodium_bin2hex writes a terminating zero
  sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()), n);
  hex.pop_back();
  return hex;
}

State::Fields State::get() const {
  std::lock_guard lk(mu_);
  return fields_;
}

void State::update(const std::function<void(Fields&)>& change) {
  {
    std::lock_guard lk(mu_);
    change(fields_);
  }
  save();
}

void State::save() const {
  // Held across the write: two saves never share state.json.tmp, and the
  // file always ends with the latest snapshot.
  std::lock_guard lk(mu_);
  const std::string text = encode(fields_);
  (void)platform::writeFileAtomic(path_, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::unique_ptr<State> loadState(const std::filesystem::path& dir) {
  const auto path = dir / "state.json";
  State::Fields f;
  {
    // A missing or unreadable file yields no text, which decodes as empty.
    auto bytes = platform::readFile(path, kStateFileMax);
    if (bytes) f = decode(std::string(bytes->begin(), bytes->end()));
  }
  const bool fresh = f.epoch.empty();
  if (fresh) f.epoch = randomHex(8);
  auto st = std::make_unique<State>(path, std::move(f));
  if (fresh) st->save();
  return st;
}

}  // namespace companion

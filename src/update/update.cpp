#include "update/update.h"

#include <sodium.h>

#include <cctype>
#include <charconv>
#include <thread>

#include "core/jsondecode.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "util/log.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kFirstCheck = 30s;
constexpr auto kCheckEvery = 1h;
constexpr auto kRoundPause = 30s;
constexpr auto kGameIdle = 120s;
constexpr int kHandoffLooks = 60;
constexpr auto kHandoffPause = 500ms;

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Standard base64 with padding; nothing for text that is not exactly that.
std::optional<Bytes> base64(std::string_view text) {
  Bytes out(text.size() / 4 * 3 + 3);
  size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(n);
  return out;
}

std::string sha256Hex(ByteView bytes) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes.data(), bytes.size());
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One part of a dotted version; anything but plain decimal digits is 0.
uint64_t versionPart(std::string_view part) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size() || part.empty() ||
      !std::isdigit(static_cast<unsigned char>(part.front())))
    return 0;
  return v;
}

std::vector<std::string_view> splitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

fs::path withSuffix(const fs::path& p, const char* suffix) {
  fs::path q = p;
  q += suffix;
  return q;
}

}  // namespace

static Status decodeRecord(const nlohmann::json& j, Manifest::Exe& e) {
  return JsonRecord(j).field("url", e.url).field("sha256", e.sha256).field("size", e.size).status();
}

static Status decodeRecord(const nlohmann::json& j, Manifest& m) {
  JsonRecord r(j);
  r.field("version", m.version);
  if (auto st = r.status(); !st) return st;
  if (j.contains("exe") && !j["exe"].is_null()) return decodeRecord(j["exe"], m.exe);
  return {};
}

Result<Manifest> checkUpdate(const FetchFn& fetch, std::string_view server, std::string_view keyText) {
  const std::string base = std::string(server) + "/downloads/companion/";
  auto manifest = fetch(base + "latest.json", kManifestCap);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto sig = fetch(base + "latest.json.sig", kSignatureCap);
  if (!sig) return std::unexpected(std::move(sig.error()));

  if (sodium_init() < 0) return fail("update key broken");
  auto key = base64(trim(keyText));
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return fail("update key broken");
  const std::string_view sigText(reinterpret_cast<const char*>(sig->data()), sig->size());
  auto signature = base64(trim(sigText));
  // Pure Ed25519 over the bytes exactly as served, before any parsing.
  if (!signature || signature->size() != crypto_sign_BYTES ||
      crypto_sign_verify_detached(signature->data(), manifest->data(), manifest->size(), key->data()) != 0)
    return fail("latest.json: signature invalid");

  Manifest m;
  const std::string_view text(reinterpret_cast<const char*>(manifest->data()), manifest->size());
  if (auto st = decodeJSON(text, m); !st) return std::unexpected(std::move(st.error()));
  return m;
}

bool newerVersion(std::string_view a, std::string_view b) {
  const auto pa = splitDots(a), pb = splitDots(b);
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const uint64_t x = i < pa.size() ? versionPart(pa[i]) : 0;
    const uint64_t y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::vector<std::string> handoffArgs(const std::string& handoffPath, const std::vector<std::string>& own) {
  std::vector<std::string> args = {"--handoff", handoffPath};
  for (size_t i = 0; i < own.size(); ++i) {
    if (own[i] == "--handoff" || own[i] == "-handoff") {
      ++i;  // and its value
      continue;
    }
    args.push_back(own[i]);
  }
  return args;
}

Updater::Updater(Options opts, State& state, Stats& stats)
    : opts_(std::move(opts)),
      exe_(opts_.exe.empty() ? platform::exePath() : opts_.exe),
      state_(state),
      stats_(stats) {}

std::string Updater::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

std::string Updater::readyVersion() const {
  std::lock_guard lk(mu_);
  return ready_ ? ready_->version : "";
}

std::string Updater::setStatus(std::string text) {
  std::lock_guard lk(mu_);
  status_ = std::move(text);
  return status_;
}

void Updater::clearReady() {
  std::lock_guard lk(mu_);
  ready_.reset();
}

void Updater::installNow() {
  {
    std::lock_guard lk(mu_);
    installNow_ = true;
  }
  wake_.notify_all();
}

void Updater::pauseRound() {
  if (opts_.sleep) return opts_.sleep(kRoundPause);
  std::unique_lock lk(mu_);
  wake_.wait_for(lk, kRoundPause, [&] { return installNow_; });
}

void Updater::sleep(std::chrono::milliseconds d) {
  if (opts_.sleep)
    opts_.sleep(d);
  else
    std::this_thread::sleep_for(d);
}

std::string Updater::check() {
  auto m = checkUpdate(opts_.fetch, opts_.server, opts_.key);
  if (!m) {
    logf("update check: {}", m.error());
    return setStatus("Update-Prüfung fehlgeschlagen");
  }
  const std::string v = m->version;
  if (!newerVersion(v, opts_.version) || v == state_.get().skipVersion)
    return setStatus("aktuell (" + opts_.version + ")");
  {
    std::lock_guard lk(mu_);
    if (ready_ && ready_->version == v) return status_;
  }
  auto program = opts_.fetch(m->exe.url, kProgramCap);
  if (!program) {
    logf("update download: {}", program.error());
    return setStatus("Update-Download fehlgeschlagen");
  }
  if (!equalIgnoringCase(sha256Hex(*program), m->exe.sha256)) {
    logf("update {}: checksum mismatch", v);
    return setStatus("Update beschädigt");
  }
  // Written beside and renamed into place: a failed write leaves an
  // earlier P.new whole.
  if (auto st = platform::writeFileAtomic(withSuffix(exe_, ".new"), *program,
                                fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
      !st) {
    logf("update write: {}", st.error());
    return "Update nicht speicherbar";
  }
  std::string text = "Update " + v + " bereit (nach dem Spiel)";
  {
    std::lock_guard lk(mu_);
    ready_ = std::move(*m);
    status_ = text;
  }
  logf("update {} downloaded", v);
  return text;
}

void Updater::run() {
  sleep(kFirstCheck);
  Clock::time_point next = opts_.now();
  for (;;) next = round(next);
}

Updater::Clock::time_point Updater::round(Clock::time_point nextCheck) {
  if (opts_.now() >= nextCheck) {
    check();
    nextCheck = opts_.now() + kCheckEvery;
  }
  bool asked = false, ready = false;
  {
    std::lock_guard lk(mu_);
    std::swap(asked, installNow_);
    ready = ready_.has_value();
  }
  if (ready && (asked || !stats_.gameActive(kGameIdle))) apply();
  pauseRound();
  return nextCheck;
}

void Updater::apply() {
  std::optional<Manifest> m;
  {
    std::lock_guard lk(mu_);
    m = ready_;
  }
  if (!m) return;
  const fs::path& p = exe_;
  const fs::path old = withSuffix(p, ".old"), next = withSuffix(p, ".new");
  const auto step = [&](ApplyStep s) {
    if (opts_.onStep) opts_.onStep(s);
  };
  std::error_code ec;
  fs::remove(old, ec);
  // Where the system allows it P stays in place here and is replaced in one
  // rename below, so that a crash between the two steps leaves a program at P.
  if (auto st = platform::keepAside(p, old); !st) {
    logf("update: cannot move running binary: {}", st.error());
    clearReady();
    return;
  }
  step(ApplyStep::setAside);
  if (auto st = platform::replaceFile(next, p); !st) {
    (void)platform::replaceFile(old, p);
    fs::remove(old, ec);  // still there where both names were one file
    logf("update: cannot place new binary: {}", st.error());
    clearReady();
    return;
  }
  step(ApplyStep::placed);

  const fs::path handoff = opts_.handoffDir / ("varnhold-companion-handoff-" + randomHex(6));
  auto child = opts_.start(p, handoffArgs(handoff.string(), opts_.args));
  if (!child) {
    rollback(p, old, *m, child.error());
    return;
  }
  step(ApplyStep::started);
  for (int look = 0; look < kHandoffLooks; ++look) {
    if (fs::exists(handoff, ec)) {
      fs::remove(handoff, ec);
      logf("update: {} took over, exiting", m->version);
      opts_.release();
      opts_.quit();
      // The process is ending; no later round may swap again meanwhile.
      clearReady();
      return;
    }
    sleep(kHandoffPause);
  }
  (*child)->kill();
  rollback(p, old, *m, Error{"new version did not report back"});
}

void Updater::rollback(const fs::path& p, const fs::path& old, const Manifest& m, const Error& cause) {
  logf("update {} failed: {} \u2014 keeping {}", m.version, cause, opts_.version);
  const fs::path bad = withSuffix(p, ".bad");
  std::error_code ec;
  fs::remove(bad, ec);
  // As in apply: P keeps a program at every moment where the system allows.
  (void)platform::keepAside(p, bad);
  (void)platform::replaceFile(old, p);
  state_.update([&](State::Fields& f) { f.skipVersion = m.version; });
  std::lock_guard lk(mu_);
  ready_.reset();
  status_ = "Update " + m.version + " fehlgeschlagen";
}

}  // namespace companion

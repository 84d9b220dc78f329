#include "service/pairing.h"

#include <algorithm>
#include <thread>

#include "app/app.h"
#include "app/log.h"
#include "build_config.h"
#include "platform/desktop.h"
#include "service/jsondecode.h"

namespace companion {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kMinPeriod{2};
constexpr seconds kMinWindow{60};
constexpr int64_t kLongest = 24 * 60 * 60;  // seconds; longer answers count as this

// The service's host as the message box names it: that of the built-in
// base URL, whatever --server says.
std::string serviceHost() {
  auto u = parseURL(kServerURL);
  return u ? u->host : std::string();
}

}  // namespace

Status decodeRecord(const nlohmann::json& j, pairStart& s) {
  return JsonRecord(j)
      .field("device_code", s.DeviceCode)
      .field("user_code", s.UserCode)
      .field("verify_url", s.VerifyURL)
      .field("interval", s.Interval)
      .field("expires_in", s.ExpiresIn)
      .status();
}

Status decodeRecord(const nlohmann::json& j, pairPoll& p) {
  return JsonRecord(j).field("status", p.Status).field("token", p.Token).field("device_id", p.DeviceID).status();
}

PollPlan pollPlan(const pairStart& s, std::chrono::steady_clock::time_point now) {
  const seconds interval{std::min(s.Interval, kLongest)};
  const seconds window{std::min(s.ExpiresIn, kLongest)};
  return {std::max<milliseconds>(interval, kMinPeriod), now + std::max(window, kMinWindow)};
}

Result<Paired> Pair(std::string_view server, const ShowCode& show, const PairOptions& opts) {
  const std::string base(server);
  const nlohmann::json hello = {{"name", platform::hostName()}, {"os", platform::osVersion()}, {"version", kVersion}};
  pairStart start;
  if (auto st = postJSONAuth(base + "/api/companion/pair/start", "", hello, start, opts.http); !st)
    return std::unexpected(std::move(st.error()));
  show(start.UserCode, start.VerifyURL);

  // The period stays as the start answer set it: nothing later can slow
  // the polls down. The deadline is tested before each sleep, so the last
  // poll may come up to one period after it.
  const PollPlan plan = pollPlan(start, opts.now());
  const nlohmann::json poll = {{"device_code", start.DeviceCode}};
  while (opts.now() < plan.deadline) {
    if (opts.sleep)
      opts.sleep(plan.period);
    else
      std::this_thread::sleep_for(plan.period);
    pairPoll p;
    if (auto st = postJSONAuth(base + "/api/companion/pair/poll", "", poll, p, opts.http); !st) {
      logf("pairing poll: {}", st.error());
      continue;
    }
    // Exact comparison: "Approved" is not a decision.
    if (p.Status == "approved") {
      if (p.Token.empty()) return fail("Server lieferte kein Token");
      return Paired{std::move(p.Token), p.DeviceID};
    }
    if (p.Status == "denied") return fail("Kopplung im Browser abgelehnt");
    if (p.Status == "expired") return fail("Code abgelaufen");
  }
  return fail("Code abgelaufen");
}

void App::setPairMsg(std::string msg) {
  std::lock_guard lk(pairMu);
  pairMsg = std::move(msg);
}

std::string App::getPairMsg() {
  std::lock_guard lk(pairMu);
  return pairMsg;
}

void App::startPairing() {
  bool idle = false;
  if (!pairing.compare_exchange_strong(idle, true)) return;  // one runs already
  struct done {
    std::atomic<bool>& flag;
    ~done() { flag.store(false); }
  } lowered{pairing};

  auto show = [this](const std::string& code, const std::string& url) {
    setPairMsg("Code " + code + " im Browser bestätigen");
    // Headless, this line is the only place where the user finds the code.
    logf("pairing: confirm code {} at {}", code, url);
    if (headless) return;
    if (auto st = platform::openURL(url); !st) logf("pairing: browser: {}", st.error());
    // Polling goes on while the box is open.
    std::thread([text = "Im Browser hat sich " + serviceHost() +
                        " geöffnet.\n\nMelde dich dort an und bestätige das Gerät mit dem Code\n\n    " + code +
                        "\n\nDanach läuft alles automatisch."] {
      platform::msgBox("Varnhold Companion – Anmelden", text, false);
    }).detach();
  };
  auto paired = Pair(server, show);
  if (!paired) {
    setPairMsg("Anmeldung fehlgeschlagen: " + paired.error().text);
    logf("pairing: {}", paired.error());
    return;
  }
  if (auto st = tokens->Save(paired->token); !st) {
    setPairMsg("Token nicht speicherbar: " + st.error().text);
    return;
  }
  const int64_t device = paired->deviceID;
  state->Update([device](State::Fields& f) { f.DeviceID = device; });
  setPairMsg("");
  logf("paired as device {}", device);
  up->Wake();
}

}  // namespace companion

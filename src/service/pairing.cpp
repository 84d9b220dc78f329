#include "service/pairing.h"

#include <algorithm>

#include "build_config.h"
#include "core/jsondecode.h"
#include "core/protect.h"
#include "platform/desktop.h"
#include "util/log.h"

namespace companion {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr seconds kMinPeriod{2};
constexpr seconds kMinWindow{60};
constexpr int64_t kLongest = 24 * 60 * 60;  // seconds; longer answers count as this

}  // namespace

Status decodeRecord(const nlohmann::json& j, PairStart& s) {
  return JsonRecord(j)
      .field("device_code", s.deviceCode)
      .field("user_code", s.userCode)
      .field("verify_url", s.verifyUrl)
      .field("interval", s.interval)
      .field("expires_in", s.expiresIn)
      .status();
}

Status decodeRecord(const nlohmann::json& j, PairPoll& p) {
  return JsonRecord(j).field("status", p.status).field("token", p.token).field("device_id", p.deviceId).status();
}

PollPlan pollPlan(const PairStart& s, std::chrono::steady_clock::time_point now) {
  // Clamped before they become durations, which count in finer units.
  const seconds interval{std::clamp<int64_t>(s.interval, 0, kLongest)};
  const seconds window{std::clamp<int64_t>(s.expiresIn, 0, kLongest)};
  return {std::max<milliseconds>(interval, kMinPeriod), now + std::max(window, kMinWindow)};
}

Result<Paired> pair(std::string_view server, const ShowCode& show, const PairOptions& opts) {
  const std::string base(server);
  const nlohmann::json hello = {{"name", platform::hostName()}, {"os", platform::osVersion()}, {"version", kVersion}};
  PairStart start;
  if (auto st = postJSONAuth(base + "/api/companion/pair/start", "", hello, start, opts.http); !st)
    return std::unexpected(std::move(st.error()));
  show(start.userCode, start.verifyUrl);

  // The period stays as the start answer set it: nothing later can slow
  // the polls down. The deadline is tested before each sleep, so the last
  // poll may come up to one period after it.
  const PollPlan plan = pollPlan(start, opts.now());
  const nlohmann::json poll = {{"device_code", start.deviceCode}};
  Quit never;
  Quit& ended = opts.ended ? *opts.ended : never;
  // One period's rest; true when the pairing was ended meanwhile.
  auto rest = [&] {
    if (!opts.sleep) return ended.waitFor(plan.period);
    opts.sleep(plan.period);
    return ended.closed();
  };
  while (opts.now() < plan.deadline) {
    if (rest()) return fail("Kopplung beendet");
    PairPoll p;
    const Status st = postJSONAuth(base + "/api/companion/pair/poll", "", poll, p, opts.http);
    // Whatever the poll brought belongs to a pairing nobody wants any more.
    if (ended.closed()) return fail("Kopplung beendet");
    if (!st) {
      logf("pairing poll: {}", st.error());
      continue;
    }
    // Exact comparison: "Approved" is not a decision.
    if (p.status == "approved") {
      if (p.token.empty()) return fail("Server lieferte kein Token");
      // Sent in a header on every later connection: a line break would let
      // this answer add headers there, and an oversized one break them.
      if (!isSendableToken(p.token)) return fail("Server lieferte ein unbrauchbares Token");
      return Paired{std::move(p.token), p.deviceId};
    }
    if (p.status == "denied") return fail("Kopplung im Browser abgelehnt");
    if (p.status == "expired") return fail("Code abgelaufen");
  }
  return fail("Code abgelaufen");
}

}  // namespace companion

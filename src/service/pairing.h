// Device pairing: links this machine to an account by a device code that
// the user confirms in the browser, and yields the device token.
//
//   POST /api/companion/pair/start {"name","os","version"}
//        -> {"device_code","user_code","verify_url","interval","expires_in"}
//   POST /api/companion/pair/poll  {"device_code"}, every period until the window ends
//        -> {"status": "approved" | "denied" | "expired" | anything else: not decided yet,
//            "token", "device_id"}
//
// pair() is the exchange alone; the application runs it with its messages
// and stores what it yields.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/http.h"
#include "util/error.h"
#include "util/quit.h"

namespace companion {

struct PairStart {
  std::string deviceCode;  // "device_code": names this pairing in the polls; never shown
  std::string userCode;    // "user_code": what the user confirms
  std::string verifyUrl;   // "verify_url": where the user confirms it
  int64_t interval = 0;    // "interval": seconds between polls
  int64_t expiresIn = 0;   // "expires_in": seconds until the code expires
};
Status decodeRecord(const nlohmann::json& j, PairStart& s);

struct PairPoll {
  std::string status;    // "status"
  std::string token;     // "token", on approval
  int64_t deviceId = 0;  // "device_id", on approval
};
Status decodeRecord(const nlohmann::json& j, PairPoll& p);

struct Paired {
  std::string token;
  int64_t deviceId = 0;
};

// How often and how long to poll: every interval seconds but at least
// every 2 s, until expiresIn seconds from now but at least 60 s. Values
// above a day count as a day, so no answer can overflow the clock.
struct PollPlan {
  std::chrono::milliseconds period;
  std::chrono::steady_clock::time_point deadline;
};
PollPlan pollPlan(const PairStart& s, std::chrono::steady_clock::time_point now);

// The clock and the sleep of a pairing, its end signal and its requests'
// settings; tests pass their own clock and sleep.
struct PairOptions {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;  // empty: the thread waits on ended
  // Closed when the pairing is no longer wanted (a logout, a newer
  // pairing): a sleep ends at once, and the pairing then fails with
  // "Kopplung beendet", also when a poll in flight brings an approval.
  Quit* ended = nullptr;
  HttpOptions http;
};

using ShowCode = std::function<void(const std::string& userCode, const std::string& verifyURL)>;

// One whole exchange on the calling thread. show is called exactly once,
// after a good start answer and before the first poll. Fails with the start
// request's error, "Kopplung im Browser abgelehnt" (denied), "Code
// abgelaufen" (expired, or the window passed), "Server lieferte kein
// Token" (approved without a token) or "Server lieferte ein unbrauchbares
// Token" (one that isSendableToken refuses) or "Kopplung beendet" (ended
// was closed). A failed poll is logged and polling goes on.
Result<Paired> pair(std::string_view server, const ShowCode& show, const PairOptions& opts = {});

}  // namespace companion

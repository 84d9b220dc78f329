#include "app/diagnose.h"

#include "app/app.h"
#include "app/logfile.h"
#include "build_config.h"
#include "capture/census.h"
#include "core/jsondecode.h"
#include "platform/platform.h"
#include "service/http.h"
#include "util/log.h"

namespace companion {
namespace {

// The service's answer: any JSON object; its members are not used.
struct diagnoseAnswer {};

Status decodeRecord(const nlohmann::json& j, diagnoseAnswer&) { return JsonRecord(j).status(); }

}  // namespace

nlohmann::json diagnoseReport(App& app) {
  const State::Fields state = app.state->get();
  nlohmann::json r;
  r["version"] = kVersion;
  r["os"] = platform::osVersion();
  r["time"] = rfc3339Nano(wallNow());
  r["epoch"] = state.epoch;
  r["device"] = state.deviceId;
  r["paused"] = state.paused;
  r["stats"] = toJson(app.stats->snapshot());
  r["game_connections"] = toJson(gameConnections());
  nlohmann::json spool;
  spool["first"] = app.spool->first();
  spool["next"] = app.spool->next();
  spool["backlog"] = app.spool->backlog();
  r["spool"] = std::move(spool);
  r["update"] = app.upd ? app.upd->status() : "";
  r["masker_has_values"] = app.mask->known();
  // Raw bytes: a cut inside a character, or bytes that are not UTF-8,
  // become U+FFFD when the report is encoded.
  r["log"] = logTail(app.dir, kDiagnoseLogTail);
  return r;
}

Status diagnose(App& app) {
  const std::string token = app.tokens->load();
  if (token.empty()) return fail("nicht angemeldet");
  diagnoseAnswer answer;
  return postJSONAuth(app.server + "/api/companion/diagnose", token, diagnoseReport(app), answer);
}

}  // namespace companion

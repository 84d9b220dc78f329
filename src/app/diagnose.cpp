#include "app/diagnose.h"

#include "app/app.h"
#include "app/log.h"
#include "build_config.h"
#include "capture/census.h"
#include "platform/platform.h"
#include "service/http.h"
#include "service/jsondecode.h"

namespace companion {
namespace {

// The service's answer: any JSON object; its members are not used.
struct diagnoseAnswer {};

Status decodeRecord(const nlohmann::json& j, diagnoseAnswer&) { return JsonRecord(j).status(); }

}  // namespace

nlohmann::json diagnoseReport(App& app) {
  const State::Fields state = app.state->Get();
  nlohmann::json r;
  r["version"] = kVersion;
  r["os"] = platform::osVersion();
  r["time"] = rfc3339Nano(wallNow());
  r["epoch"] = state.Epoch;
  r["device"] = state.DeviceID;
  r["paused"] = state.Paused;
  r["stats"] = toJson(app.stats->Snapshot());
  r["game_connections"] = toJson(gameConnections());
  nlohmann::json spool;
  spool["first"] = app.spool->First();
  spool["next"] = app.spool->Next();
  spool["backlog"] = app.spool->Backlog();
  r["spool"] = std::move(spool);
  r["update"] = "";  // the updater's status, once it runs
  r["masker_has_values"] = app.mask->Known();
  // Raw bytes: a cut inside a character, or bytes that are not UTF-8,
  // become U+FFFD when the report is encoded.
  r["log"] = logTail(app.dir, kDiagnoseLogTail);
  return r;
}

Status diagnose(App& app) {
  const std::string token = app.tokens->Load();
  if (token.empty()) return fail("nicht angemeldet");
  diagnoseAnswer answer;
  return postJSONAuth(app.server + "/api/companion/diagnose", token, diagnoseReport(app), answer);
}

}  // namespace companion

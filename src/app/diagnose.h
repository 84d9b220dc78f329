// The diagnose report: one JSON object describing this companion's
// condition, sent to the service for support. It carries the version and
// system, the data directory's epoch and the device number, the status
// board, the game's open connections, the spool's position, the update
// status, whether login secrets are known, and the end of the log. It
// never carries a token, a learned secret or recorded traffic.
#pragma once

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace companion {

class App;

inline constexpr size_t kDiagnoseLogTail = 65536;  // bytes of the log's end in a report

// The report, its members read in this order: version, os, time, epoch,
// device, paused, stats, game connections, the spool's first, next and
// backlog (three reads, which may see slightly different moments), the
// update status, the masker flag, the log's end. Each source guards itself.
nlohmann::json diagnoseReport(App& app);

// Sends the report with the device token to the service's
// /api/companion/diagnose. Fails with "nicht angemeldet" and sends nothing
// when no token is stored; with the request's error; or, when the answer
// is not a JSON object (an empty 2xx answer included), with the decoder's
// error although the service has the report. Runs on the calling thread
// and neither logs nor retries; two reports may be sent at once.
Status diagnose(App& app);

}  // namespace companion

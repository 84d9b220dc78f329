// The live recorder's sink: every block it cuts goes into the spool. A
// block that cannot be appended is lost, so a failure is never silent: it
// goes to the status board each time, and to the log at once, then at most
// once a minute while the failures go on, with the number of blocks lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/stats.h"
#include "spool/spool.h"
#include "util/bytes.h"

namespace companion {

class SpoolSink {
 public:
  using Clock = std::chrono::steady_clock;
  SpoolSink(Spool& spool, Stats& stats, std::function<Clock::time_point()> now = Clock::now)
      : spool_(spool), stats_(stats), now_(std::move(now)) {}

  // REQUIRES: one caller at a time (the recorder's thread).
  void put(ByteView block);

 private:
  Spool& spool_;
  Stats& stats_;
  const std::function<Clock::time_point()> now_;
  uint64_t unlogged_ = 0;  // blocks lost since the last log line
  uint64_t lost_ = 0;      // blocks lost since the last one that was appended
  Clock::time_point loggedAt_;
};

}  // namespace companion

/*
 * Appends blocks to the spool and thins out the logging of failures with two counters: lost_ spans
 * the whole outage, while unlogged_ restarts with each log line.
 */
#include "app/spoolsink.h"

#include "util/log.h"

namespace companion {
namespace {

constexpr auto kLogEvery = std::chrono::minutes(1);

}  // namespace

void SpoolSink::put(ByteView block) {
  auto r = spool_.append(block);
  if (r) {
    if (lost_ > 0) logf("spool: appending again after {} blocks dropped", lost_);
    lost_ = unlogged_ = 0;
    return;
  }
  stats_.error("spool: " + r.error().text);
  ++unlogged_;
  const auto now = now_();
  // Tested before the increment, so an outage's first loss is logged whatever loggedAt_ says.
  if (lost_++ == 0) {
    logf("spool: block dropped: {}", r.error());
  } else if (now - loggedAt_ >= kLogEvery) {
    logf("spool: {} more blocks dropped: {}", unlogged_, r.error());
  } else {
    return;
  }
  unlogged_ = 0;
  loggedAt_ = now;
}

}  // namespace companion

#include "pipeline/recorder.h"

#include <algorithm>
#include <thread>

#include "platform/cpus.h"

namespace companion {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr size_t kOfflineBatch = 512;  // frames taken from the queue at once

}  // namespace

void appendRecord(Bytes& buf, Timestamp ts, ByteView packet) {
  const auto since = ts.time_since_epoch();
  const auto secs = std::chrono::floor<seconds>(since);
  const auto frac = std::chrono::duration_cast<nanoseconds>(since - secs);
  uint8_t h[16];
  putLe32(h, uint32_t(secs.count()));
  putLe32(h + 4, uint32_t(frac.count() / 1000));
  putLe32(h + 8, uint32_t(packet.size()));
  putLe32(h + 12, uint32_t(packet.size()));
  buf.insert(buf.end(), h, h + sizeof h);
  buf.insert(buf.end(), packet.begin(), packet.end());
}

bool OfflineTicker::tickBefore(Timestamp ts) {
  if (!last_) {
    last_ = ts;
    return false;
  }
  if (ts - *last_ < kTickPeriod) return false;
  last_ = ts;
  return true;
}

Recorder::Recorder(Masker& mask, Stats& stats, BlockSink sink, const std::atomic<bool>* paused,
                     WallClock clock, size_t queue)
    : in_(queue),
      sink_(std::move(sink)),
      paused_(paused),
      clock_(std::move(clock)),
      asm_(newAssembler(
          mask, [this](Timestamp ts, ByteView packet) { record(ts, packet); }, stats)) {}

std::unique_ptr<Recorder> newRecorder(Masker& mask, Stats& stats, BlockSink sink,
                                        const std::atomic<bool>* paused, size_t queue) {
  return std::make_unique<Recorder>(mask, stats, std::move(sink), paused, wallNow, queue);
}

void Recorder::run() {
  using steady = std::chrono::steady_clock;
  // Compression (and the offline sink's inflate) is the costliest step by
  // far; offline it runs on the processors that the reader and the
  // recorder leave, at least two workers and no more than the blocks in
  // flight keep busy. Live, one worker keeps it off this thread.
  const unsigned cpus = platform::usableCpus();
  writer_ = std::make_unique<BlockWriter>(sink_, offline ? std::clamp(cpus, 4u, kMaxWorkers + 2) - 2 : 1u);
  buf_.reserve(kBufferRoom);
  auto nextTick = steady::now() + kTickPeriod;
  Timestamp lastCut = clock_();
  OfflineTicker packetTime;
  Frame f;
  std::vector<Frame> batch;
  for (;;) {
    // Checked before every receive so that a queue that is never empty
    // cannot starve the ticks.
    if (!offline && steady::now() >= nextTick) {
      const Timestamp t = clock_();
      asm_->tick(t);
      if (t - lastCut >= kCutPeriod) {
        cut();
        lastCut = t;
      }
      // Ticks missed while busy are dropped, not caught up.
      const auto now = steady::now();
      nextTick += kTickPeriod;
      if (nextTick <= now) nextTick = now + kTickPeriod;
    }
    if (offline) {
      // Offline, ticks are ignored: wait for frames alone, and take them
      // many at a time so that the reader seldom meets us at the queue's lock.
      if (in_.receiveBatch(batch, kOfflineBatch) == RecvStatus::closed) break;
      for (const Frame& b : batch) onFrame(b, packetTime);
      continue;
    }
    const RecvStatus st = in_.receiveUntil(f, nextTick);
    if (st == RecvStatus::closed) break;
    if (st == RecvStatus::value) onFrame(f, packetTime);
  }
  asm_->tick(clock_() + kFinalTickAhead);
  cut();
  writer_->finish();
}

void Recorder::onFrame(const Frame& f, OfflineTicker& packetTime) {
  if (paused_ && paused_->load(std::memory_order_relaxed)) return;
  const auto g = parsePacket(f.ts, f.linktype, f.data);
  if (!g) return;
  if (offline && packetTime.tickBefore(g->ts)) asm_->tick(g->ts);
  asm_->feed(*g);
}

void Recorder::record(Timestamp ts, ByteView packet) {
  appendRecord(buf_, ts, packet);
  if (buf_.size() > kCutSize) cut();
}

void Recorder::cut() {
  if (buf_.empty()) return;
  // buf_ holds whole records only, so any cut point is a record boundary.
  writer_->submit(buf_);
  // A recycled buffer has its room already; a new one gets it at once, so
  // no buffer grows by doubling.
  buf_.reserve(kBufferRoom);
}

}  // namespace companion

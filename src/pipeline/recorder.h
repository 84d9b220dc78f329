// The recorder: the one consumer of captured frames. It decodes them, feeds
// the flow assembler, collects what it emits as pcap records and cuts the
// records into zlib-compressed blocks for its sink.
//
// Block format: one complete zlib stream (deflate level 1, no dictionary,
// first bytes 78 01) of zero or more whole pcap records and nothing else.
// A record is a 16-byte little-endian header (seconds, microseconds,
// captured length, original length = captured length) and one raw IPv4
// packet (link type 101). The 24-byte file header of the offline output,
// followed by a run's decompressed blocks in order, is a valid savefile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/frame.h"
#include "pipeline/blocks.h"
#include "pipeline/flow.h"
#include "util/bytes.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace companion {

class Masker;
class Stats;

constexpr size_t kCutSize = 1 << 20;  // a block is cut once the buffer exceeds 1 MiB
// The record buffer's room: a cut leaves at most one record (an IPv4
// packet of at most 64 KiB and its header) beyond kCutSize.
constexpr size_t kBufferRoom = kCutSize + (64 << 10) + 64;
// Offline compression workers at most: the recorder's one thread keeps no
// more than about eight busy.
constexpr unsigned kMaxWorkers = 8;
// The offline input queue: frames read from a file need no room for the
// bursts of a live capture, and every queued frame (and every spent one
// kept for reuse) holds its packet's bytes.
constexpr size_t kOfflineQueue = 1024;
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
constexpr auto kCutPeriod = std::chrono::milliseconds(200);  // live: a cut at least every period
// The last tick lies far enough ahead to release and evict every flow.
constexpr auto kFinalTickAhead = std::chrono::seconds(601);

// Appends one pcap record of packet, stamped ts, to buf.
void appendRecord(Bytes& buf, Timestamp ts, ByteView packet);

// Packet time drives the assembler's clock offline: the first segment only
// sets the time; each later one ticks once packet time has advanced by 100 ms
// or more since the last tick time, and becomes the new tick time.
class OfflineTicker {
 public:
  // True when the assembler should tick at ts before ts's segment is fed.
  bool tickBefore(Timestamp ts);

 private:
  std::optional<Timestamp> last_;
};

class Recorder {
 public:
  // paused may be null (the offline run). clock gives the live ticks' time
  // and the final tick's; queue is the input queue's capacity in frames.
  Recorder(Masker& mask, Stats& stats, BlockSink sink, const std::atomic<bool>* paused,
            WallClock clock = wallNow, size_t queue = kFrameQueue);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The input queue; producers wait while it is full.
  Channel<Frame>& in() { return in_; }

  // Runs until the input queue is closed and drained, then ticks the
  // assembler a last time at clock() + 601 s and cuts what that released.
  // Both runs cut as soon as more than 1 MiB of records are buffered, so no
  // block outgrows what the spool takes, whatever the input rate. Live: ticks
  // every 100 ms and cuts besides every 200 ms. Offline: ticks by packet time.
  void run();

  // Set before run starts; selects the offline timing rules. Blocks are
  // compressed on worker threads (offline several, live one) and reach the
  // sink there, in order, one at a time; run returns once all have.
  bool offline = false;

 private:
  void onFrame(const Frame& f, OfflineTicker& packetTime);
  // The assembler's emitter. Only the recorder's thread calls it, from
  // inside feed and tick.
  void record(Timestamp ts, ByteView packet);
  void cut();

  Channel<Frame> in_;
  const BlockSink sink_;
  const std::atomic<bool>* const paused_;
  const WallClock clock_;
  Bytes buf_;  // whole records emitted since the last cut; keeps its storage
  std::unique_ptr<Assembler> asm_;
  std::unique_ptr<BlockWriter> writer_;  // made by run
};

std::unique_ptr<Recorder> newRecorder(Masker& mask, Stats& stats, BlockSink sink,
                                        const std::atomic<bool>* paused, size_t queue = kFrameQueue);

}  // namespace companion

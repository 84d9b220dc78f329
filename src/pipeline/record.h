// The recorder: the one consumer of captured frames. It decodes them, feeds
// the flow assembler, collects what it emits as pcap records and cuts the
// records into zlib-compressed blocks for its sink. Also the pcap reader
// that both runs use and the offline run's pcap file sink.
//
// Block format: one complete zlib stream (deflate level 1, no dictionary,
// first bytes 78 01) of zero or more whole pcap records and nothing else.
// A record is a 16-byte little-endian header (seconds, microseconds,
// captured length, original length = captured length) and one raw IPv4
// packet (link type 101). The 24-byte file header that pcapFileSink writes,
// followed by a run's decompressed blocks in order, is a valid savefile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pipeline/blocks.h"
#include "pipeline/flow.h"
#include "util/bytes.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace companion {

class Masker;
class Stats;

struct frame {
  Timestamp ts;
  uint32_t linktype = 0;  // the capture's LINKTYPE/DLT number at its full value
  Bytes data;             // starts with the link-layer header
};

constexpr size_t kFrameQueue = 4096;
constexpr size_t kOfflineCut = 1 << 20;  // offline: cut once the buffer exceeds 1 MiB
constexpr auto kTickPeriod = std::chrono::milliseconds(100);
constexpr auto kCutPeriod = std::chrono::milliseconds(200);  // live: at most one block per period
// The last tick lies far enough ahead to release and evict every flow.
constexpr auto kFinalTickAhead = std::chrono::seconds(601);

using WallClock = std::function<Timestamp()>;

// Appends one pcap record of packet, stamped ts, to buf.
void appendRecord(Bytes& buf, Timestamp ts, ByteView packet);

// Packet time drives the assembler's clock offline: the first segment only
// sets the time; each later one ticks once packet time has advanced by 100 ms
// or more since the last tick time, and becomes the new tick time.
class offlineTicker {
 public:
  // True when the assembler should Tick at ts before ts's segment is fed.
  bool tickBefore(Timestamp ts);

 private:
  std::optional<Timestamp> last_;
};

class Companion {
 public:
  // paused may be null (the offline run). clock gives the live ticks' time
  // and the final tick's.
  Companion(Masker& mask, Stats& stats, BlockSink sink, const std::atomic<bool>* paused,
            WallClock clock = wallNow);
  Companion(const Companion&) = delete;
  Companion& operator=(const Companion&) = delete;

  // The input queue; producers wait while it holds kFrameQueue frames.
  Channel<frame>& in() { return in_; }

  // Runs until the input queue is closed and drained, then ticks the
  // assembler a last time at clock() + 601 s and cuts what that released.
  // Live: ticks every 100 ms and cuts at most every 200 ms. Offline: ticks by
  // packet time and cuts whenever more than 1 MiB of records are buffered.
  void Run();

  // Set before Run starts; selects the offline timing rules. Offline, blocks
  // are compressed on worker threads and reach the sink there, in order;
  // live, the sink is called on the recorder's thread.
  bool Offline = false;

 private:
  void onFrame(const frame& f, offlineTicker& packetTime);
  // The assembler's emitter. Only the recorder's thread calls it, from
  // inside Feed and Tick.
  void record(Timestamp ts, ByteView packet);
  void cut();

  Channel<frame> in_{kFrameQueue};
  const BlockSink sink_;
  const std::atomic<bool>* const paused_;
  const WallClock clock_;
  Bytes buf_;  // whole records emitted since the last cut; keeps its storage
  std::unique_ptr<Assembler> asm_;
  std::unique_ptr<BlockWriter> writer_;  // made by Run
};

std::unique_ptr<Companion> NewCompanion(Masker& mask, Stats& stats, BlockSink sink,
                                        const std::atomic<bool>* paused);

// A source of bytes: fills up to out.size() bytes and returns how many,
// 0 at the end of input. It may return fewer than asked without being at
// the end (a pipe returns what it has).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

// Reads bytes held in memory, handing out at most piece bytes per call as a
// pipe might. data must outlive the reader.
class memoryReader : public ByteReader {
 public:
  explicit memoryReader(ByteView data, size_t piece = SIZE_MAX) : data_(data), piece_(piece) {}
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  ByteView data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Opens a file (its name in UTF-8) read-only, or standard input for "-".
Result<std::unique_ptr<ByteReader>> openInput(const std::string& name);

// Reads a pcap savefile, plain or gzip-compressed, and sends one frame per
// record into queue, waiting while it is full. No error at a clean end of
// file. With realtime, frames are stamped with clock() when read instead of
// the file's time stamps. Stops quietly if the queue is closed.
Status readPcap(ByteReader& in, Channel<frame>& queue, bool realtime,
                const WallClock& clock = wallNow);

// The live run's pcap input task: reads the named input ("-" for standard
// input) into queue and logs how it ended. The queue stays open.
void pcapInput(const std::string& name, Channel<frame>& queue, bool realtime);

// The offline output: a pcap savefile (microseconds, snap length 262144,
// link type 101) to which each block is appended decompressed.
struct PcapFileSink {
  BlockSink sink;
  std::function<void()> close;
  // The first failure of writing the file, closing included. Read it after
  // close, once the recorder has stopped calling sink.
  std::function<std::optional<Error>()> writeError;
};
Result<PcapFileSink> pcapFileSink(const std::string& path);

}  // namespace companion

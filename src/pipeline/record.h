// The recorder: the one consumer of captured frames. It decodes them, feeds
// the flow assembler, collects what it emits as pcap records and cuts the
// records into zlib-compressed blocks for its sink. Also the pcap reader
// and the offline run's pcap file sink.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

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
  uint32_t linktype = 0;
  Bytes data;
};

constexpr size_t kFrameQueue = 4096;
constexpr size_t kOfflineCut = 1 << 20;  // offline: cut once the buffer exceeds 1 MiB

// Receives each finished block (one complete zlib stream of whole records).
using BlockSink = std::function<void(Bytes block)>;

class Companion {
 public:
  Companion(Masker& mask, Stats& stats, BlockSink sink, const std::atomic<bool>* paused);

  Channel<frame>& in() { return in_; }
  // Runs until the input queue is closed and drained.
  void Run();
  bool Offline = false;

 private:
  void record(Timestamp ts, ByteView packet);
  void cut();

  Channel<frame> in_{kFrameQueue};
  BlockSink sink_;
  Stats& stats_;
  const std::atomic<bool>* paused_;
  Bytes buf_;
  std::unique_ptr<Assembler> asm_;
};

std::unique_ptr<Companion> NewCompanion(Masker& mask, Stats& stats, BlockSink sink,
                                        const std::atomic<bool>* paused);

// One zlib stream at level 1 of the records in buf.
Bytes compressBlock(ByteView records);

// A source of bytes: fills up to out.size() bytes, 0 at the end of input.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
};

// Opens a file read-only, or standard input for "-".
Result<std::unique_ptr<ByteReader>> openInput(const std::string& name);

// Reads a pcap savefile (plain or gzip) and sends one frame per record.
Status readPcap(ByteReader& in, Channel<frame>& queue, bool realtime);

struct PcapFileSink {
  BlockSink sink;
  std::function<void()> close;
  // The first write error of the file, if any (reported by the offline run).
  std::function<std::optional<Error>()> writeError;
};
Result<PcapFileSink> pcapFileSink(const std::string& path);

}  // namespace companion

// Reading pcap savefiles, plain or gzip-compressed, into frames, and the
// offline run's output file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/frame.h"
#include "pipeline/blocks.h"
#include "util/bytes.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace companion {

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
class MemoryReader : public ByteReader {
 public:
  explicit MemoryReader(ByteView data, size_t piece = SIZE_MAX) : data_(data), piece_(piece) {}
  Result<size_t> read(std::span<uint8_t> out) override;

 private:
  ByteView data_;
  size_t piece_;
  size_t pos_ = 0;
};

// Opens a file (its name in UTF-8) read-only, or standard input for "-".
Result<std::unique_ptr<ByteReader>> openInput(const std::string& name);

// Reads a pcap savefile or a pcapng file (pcapng.h), plain or
// gzip-compressed, and sends one frame per record or packet into queue, waiting while it is full. No error at a clean end of
// file. With realtime, frames are stamped with clock() when read instead of
// the file's time stamps. Stops quietly if the queue is closed.
Status readPcap(ByteReader& in, Channel<Frame>& queue, bool realtime,
                const WallClock& clock = wallNow);

// The live run's pcap input task: reads the named input ("-" for standard
// input) into queue and logs how it ended. The queue stays open.
void pcapInput(const std::string& name, Channel<Frame>& queue, bool realtime);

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

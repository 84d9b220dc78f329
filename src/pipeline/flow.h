// The flow assembler: decoded IPv4/TCP segments of the
// game's connections become ordered per-direction byte streams, are
// scrubbed, and leave as synthetic packets from/to the client address
// 10.0.0.2. A passive reassembler: it never waits for missing data and never
// reorders; a hole is skipped and counted.
//
// The assembler belongs to the recorder's thread; nothing here is locked.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "pipeline/decode.h"
#include "pipeline/scrub.h"
#include "util/bytes.h"
#include "util/timeutil.h"

namespace companion {

class Stats;

constexpr uint16_t kServerPorts[] = {47300, 48000, 48001};
constexpr uint16_t kLoginPorts[] = {47300, 48000};
constexpr std::array<uint8_t, 4> kClientAddr = {10, 0, 0, 2};
constexpr size_t kEmitChunk = 32768;
constexpr auto kReleaseDelay = std::chrono::milliseconds(250);
constexpr auto kIdleEviction = std::chrono::seconds(600);

// The Internet checksum of an IPv4 header whose checksum field is zero.
uint16_t ipChecksum(ByteView header);

// Receives every synthetic packet. The view is valid only during the call:
// the assembler builds each packet in one reused buffer.
using Emitter = std::function<void(Timestamp, ByteView packet)>;

class Assembler {
 public:
  Assembler(Masker& mask, Emitter emit, Stats& stats);
  ~Assembler();

  // Packets emitted here carry g.ts.
  void feed(const Segment& g);
  // Releases streams idle for 250 ms and evicts (flushing first) flows idle
  // for over 600 s. Packets emitted here carry now.
  void tick(Timestamp now);

  size_t flowCount() const;

 private:
  struct state;
  std::unique_ptr<state> st_;
};

std::unique_ptr<Assembler> newAssembler(Masker& mask, Emitter emit, Stats& stats);

}  // namespace companion

// Reading pcapng, the block-structured savefile that dumpcap and Wireshark
// write by default. The classic savefile reader hands its input over here
// when the first four bytes are those of a section header block.
//
// Read: section header blocks of either byte order (a file may hold several
// sections; each new one forgets the interfaces of the one before),
// interface description blocks (link type; time stamp resolution from
// if_tsresol, decimal or binary, microseconds when absent; if_tsoffset),
// enhanced, simple and obsolete packet blocks. Every other block is
// skipped. Each packet carries its own interface's link type, so one file
// may mix link types.
//
// Block layout: type (4 bytes), total length (4), body, total length again.
// The total length counts all of it, is a multiple of 4, and is never
// trusted for an allocation: a block is read as its bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/frame.h"
#include "util/bytes.h"
#include "util/channel.h"
#include "util/error.h"
#include "util/timeutil.h"

namespace companion {

// The block type of a section header: the same bytes in either byte order.
inline constexpr uint32_t kPcapngMagic = 0x0a0d0d0a;
// A longer block is damage, not data: writers keep blocks far smaller.
inline constexpr uint32_t kPcapngMaxBlock = 16u << 20;

// The savefile reader's buffered view of its input (after any gzip layer).
class BufferedInput {
 public:
  virtual ~BufferedInput() = default;
  // Makes n contiguous bytes available at head() unless the input ends
  // first, and returns how many are available. REQUIRES: n <= kWantMax.
  virtual Result<size_t> want(size_t n) = 0;
  virtual const uint8_t* head() const = 0;
  // REQUIRES: n bytes are available at head().
  virtual void skip(size_t n) = 0;
  // Reads exactly len bytes into out; a short input is an unexpected end.
  virtual Status take(Bytes& out, size_t len) = 0;

  static constexpr size_t kWantMax = 64 << 10;
};

// Reads pcapng blocks from the first section header on (still unread at
// in.head()) and sends one frame per packet into queue, waiting while it is
// full. No error at a clean end of file between blocks. With realtime,
// frames are stamped with clock() when read. Stops quietly if the queue is
// closed.
Status readPcapng(BufferedInput& in, Channel<Frame>& queue, bool realtime, const WallClock& clock);

}  // namespace companion

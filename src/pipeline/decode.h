// Frame decoding: from a captured link-layer frame to the IPv4/TCP segment
// it carries, or nothing for every frame the recorder does not use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "util/bytes.h"
#include "util/timeutil.h"

namespace companion {

struct Segment {
  Timestamp ts;
  std::array<uint8_t, 4> src{}, dst{};
  uint16_t srcPort = 0, dstPort = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
  // Points into the frame the segment was decoded from (copying it cost a
  // copy and an allocation per frame): a segment must not outlive its frame.
  ByteView payload;
};

// The part of data that begins with the IPv4 header, or nothing.
std::optional<ByteView> ipv4FromLink(uint32_t linktype, ByteView data);
// Decodes a frame; nothing means the frame is dropped. The segment's
// payload is a view into data.
std::optional<Segment> parsePacket(Timestamp ts, uint32_t linktype, ByteView data);

}  // namespace companion

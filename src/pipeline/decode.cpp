#include "pipeline/flow.h"

namespace companion {

// Placeholder until frame decoding lands.
std::optional<ByteView> ipv4FromLink(uint32_t, ByteView) { return std::nullopt; }
std::optional<segment> parsePacket(Timestamp, uint32_t, ByteView) { return std::nullopt; }

}  // namespace companion

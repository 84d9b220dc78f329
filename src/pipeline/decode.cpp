// Frame decoding: from a captured link-layer frame down to one IPv4/TCP
// segment. Anything else (other link types, families, protocols, fragments,
// truncated or malformed headers) is dropped without a trace.
#include "pipeline/decode.h"

#include <algorithm>

namespace companion {
namespace {

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEther8021Q = 0x8100;
constexpr uint16_t kEther8021AD = 0x88a8;
constexpr uint32_t kFamilyInet = 2;
constexpr uint8_t kProtoTCP = 6;

// The BSD loopback header: the address family in the capturing host's byte
// order, which a reader cannot know, so both orders are accepted.
std::optional<ByteView> loopback(ByteView d) {
  if (d.size() < 4) return std::nullopt;
  if (le32(d.data()) != kFamilyInet && be32(d.data()) != kFamilyInet) return std::nullopt;
  return d.subspan(4);
}

std::optional<ByteView> ethernet(ByteView d) {
  if (d.size() < 14) return std::nullopt;
  size_t off = 14;
  uint16_t type = be16(d.data() + 12);
  // VLAN tags, stacked in any number: each carries the next EtherType in its
  // last two bytes. A tag cut short ends the walk on a tag type and drops.
  while ((type == kEther8021Q || type == kEther8021AD) && off + 4 <= d.size()) {
    type = be16(d.data() + off + 2);
    off += 4;
  }
  if (type != kEtherIPv4) return std::nullopt;
  return d.subspan(off);
}

std::optional<ByteView> cooked(ByteView d, size_t headerLen, size_t protoOff) {
  if (d.size() < headerLen || be16(d.data() + protoOff) != kEtherIPv4) return std::nullopt;
  return d.subspan(headerLen);
}

}  // namespace

std::optional<ByteView> ipv4FromLink(uint32_t linktype, ByteView data) {
  switch (linktype) {
    case 0:    // BSD loopback
    case 108:  // OpenBSD loopback
      return loopback(data);
    case 1:
      return ethernet(data);
    case 12:   // raw IP
    case 14:   // raw IP, OpenBSD numbering
    case 101:  // LINKTYPE_RAW
    case 228:  // LINKTYPE_IPV4
      return data;
    case 113:  // Linux cooked capture v1
      return cooked(data, 16, 14);
    case 276:  // Linux cooked capture v2
      return cooked(data, 20, 0);
    default:
      return std::nullopt;
  }
}

std::optional<Segment> parsePacket(Timestamp ts, uint32_t linktype, ByteView data) {
  const auto link = ipv4FromLink(linktype, data);
  if (!link) return std::nullopt;
  const ByteView ip = *link;
  if (ip.size() < 20 || ip[0] >> 4 != 4 || ip[9] != kProtoTCP) return std::nullopt;

  // Link-layer padding lies beyond the IP total length; a total length of 0
  // (segmentation offload) or one past the captured bytes keeps what we have.
  size_t n = ip.size();
  const size_t total = be16(ip.data() + 2);
  if (total != 0 && n >= total) n = total;

  const size_t h = size_t(ip[0] & 0x0f) * 4;
  if (h < 20 || n < h + 20) return std::nullopt;
  // Any fragment, first or later; the don't-fragment bit alone is fine.
  if (be16(ip.data() + 6) & 0x3fff) return std::nullopt;

  const uint8_t* tcp = ip.data() + h;
  const size_t tcpLen = n - h;
  const size_t d = size_t(tcp[12] >> 4) * 4;
  if (d < 20 || d > tcpLen) return std::nullopt;

  Segment g;
  g.ts = ts;
  std::copy_n(ip.data() + 12, 4, g.src.begin());
  std::copy_n(ip.data() + 16, 4, g.dst.begin());
  g.srcPort = be16(tcp);
  g.dstPort = be16(tcp + 2);
  g.seq = be32(tcp + 4);
  g.flags = tcp[13];
  g.payload = ByteView(tcp + d, tcpLen - d);
  return g;
}

}  // namespace companion

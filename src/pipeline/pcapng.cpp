#include "pipeline/pcapng.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace companion {
namespace {

using std::chrono::nanoseconds;
using u128 = unsigned __int128;

constexpr uint32_t kByteOrderMagic = 0x1a2b3c4d;

// Block types.
constexpr uint32_t kSectionBlock = kPcapngMagic;
constexpr uint32_t kInterfaceBlock = 1;
constexpr uint32_t kObsoletePacketBlock = 2;
constexpr uint32_t kSimplePacketBlock = 3;
constexpr uint32_t kEnhancedPacketBlock = 6;

// The shortest valid total length of each block type: type, length,
// fixed fields, trailing length.
uint32_t minLength(uint32_t type) {
  switch (type) {
    case kSectionBlock: return 28;         // byte-order magic, version, section length
    case kInterfaceBlock: return 20;       // link type, reserved, snap length
    case kEnhancedPacketBlock: return 32;  // interface, time stamp, two lengths
    case kObsoletePacketBlock: return 32;  // interface, drops, time stamp, two lengths
    case kSimplePacketBlock: return 16;    // original length
    default: return 12;
  }
}

constexpr uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

struct Interface {
  uint32_t linktype = 0;
  uint32_t snaplen = 0;            // 0: no limit
  u128 unitsPerSecond = 1000000;   // if_tsresol
  int64_t offsetSeconds = 0;       // if_tsoffset
};

class PcapngReader {
 public:
  PcapngReader(BufferedInput& in, Channel<Frame>& queue, bool realtime, const WallClock& clock)
      : in_(in), queue_(queue), realtime_(realtime), clock_(clock) {}

  Status run() {
    for (;;) {
      auto n = in_.want(8);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return {};
      if (*n < 8) return fail("unexpected end of file");
      const uint32_t type = u32(in_.head());
      if (type == kSectionBlock) {
        // The byte order of this section, and so of its own length field.
        n = in_.want(12);
        if (!n) return std::unexpected(n.error());
        if (*n < 12) return fail("unexpected end of file");
        const uint32_t bom = le32(in_.head() + 8);
        if (bom == kByteOrderMagic) {
          big_ = false;
        } else if (bom == 0x4d3c2b1a) {
          big_ = true;
        } else {
          return fail(fmt::format("pcapng: unknown byte-order magic {:x}", bom));
        }
      }
      const uint32_t length = u32(in_.head() + 4);
      if (length % 4 != 0) return fail(fmt::format("pcapng: block length {} is not a multiple of 4", length));
      if (length < minLength(type))
        return fail(fmt::format("pcapng: block length {} is too small for block type {:#x}", length, type));
      if (length > kPcapngMaxBlock)
        return fail(fmt::format("pcapng: block length {} exceeds the limit of {}", length, kPcapngMaxBlock));

      Status st;
      switch (type) {
        case kSectionBlock: st = section(length); break;
        case kInterfaceBlock: st = interface(length); break;
        case kEnhancedPacketBlock: st = packet(length, true); break;
        case kObsoletePacketBlock: st = packet(length, false); break;
        case kSimplePacketBlock: st = simplePacket(length); break;
        default: st = skipBlock(length); break;
      }
      if (!st || stopped_) return st;
    }
  }

 private:
  uint16_t u16(const uint8_t* p) const { return big_ ? be16(p) : le16(p); }
  uint32_t u32(const uint8_t* p) const { return big_ ? be32(p) : le32(p); }
  uint64_t u64(const uint8_t* p) const {
    return big_ ? uint64_t(be32(p)) << 32 | be32(p + 4) : uint64_t(le32(p + 4)) << 32 | le32(p);
  }

  // Reads the whole block (of a kind that stays small) into block_, from
  // its type on and without its trailing length, then checks that.
  Status wholeBlock(uint32_t length) {
    if (auto st = in_.take(block_, length - 4); !st) return st;
    return trailer(length);
  }

  Status trailer(uint32_t length) {
    auto n = in_.want(4);
    if (!n) return std::unexpected(n.error());
    if (*n < 4) return fail("unexpected end of file");
    const uint32_t again = u32(in_.head());
    if (again != length)
      return fail(fmt::format("pcapng: trailing block length {} differs from the leading {}", again, length));
    in_.skip(4);
    return {};
  }

  Status skipBlock(uint32_t length) {
    if (auto st = discard(length - 4); !st) return st;
    return trailer(length);
  }

  Status discard(size_t n) {
    while (n > 0) {
      auto k = in_.want(std::min(n, BufferedInput::kWantMax));
      if (!k) return std::unexpected(k.error());
      if (*k == 0) return fail("unexpected end of file");
      const size_t s = std::min(*k, n);
      in_.skip(s);
      n -= s;
    }
    return {};
  }

  Status section(uint32_t length) {
    if (auto st = wholeBlock(length); !st) return st;
    const uint16_t major = u16(block_.data() + 12), minor = u16(block_.data() + 14);
    // 1.2 was written by one early writer and means 1.0.
    if (major != 1 || (minor != 0 && minor != 2))
      return fail(fmt::format("pcapng: unsupported version {}.{}", major, minor));
    interfaces_.clear();
    return {};
  }

  Status interface(uint32_t length) {
    if (auto st = wholeBlock(length); !st) return st;
    Interface i;
    i.linktype = u16(block_.data() + 8);
    i.snaplen = u32(block_.data() + 12);
    // Options: code, length, value padded to 4 bytes; code 0 ends them.
    for (size_t at = 16; at + 4 <= block_.size();) {
      const uint16_t code = u16(block_.data() + at), len = u16(block_.data() + at + 2);
      const uint8_t* v = block_.data() + at + 4;
      if (code == 0) break;
      if (at + 4 + len > block_.size()) return fail("pcapng: an interface option runs past its block");
      if (code == 9 && len == 1) {  // if_tsresol
        const unsigned e = *v & 0x7f;
        // Binary exponents up to 127 and decimal ones up to 38 fit 128 bits.
        if ((*v & 0x80) == 0 && e > 38)
          return fail(fmt::format("pcapng: unsupported time stamp resolution {:#x}", *v));
        i.unitsPerSecond = 1;
        for (unsigned k = 0; k < e; k++) i.unitsPerSecond *= (*v & 0x80) ? 2 : 10;
      } else if (code == 14 && len == 8) {  // if_tsoffset, in seconds
        i.offsetSeconds = int64_t(u64(v));
      }
      at += 4 + pad4(len);
    }
    interfaces_.push_back(i);
    return {};
  }

  Result<const Interface*> interfaceOf(uint32_t id) const {
    if (id >= interfaces_.size()) return fail(fmt::format("pcapng: packet of unknown interface {}", id));
    return &interfaces_[id];
  }

  Result<Timestamp> stamp(const Interface& i, uint64_t units) const {
    const u128 ns = u128(units) * 1000000000u / i.unitsPerSecond;
    const __int128 total = __int128(ns) + __int128(i.offsetSeconds) * 1000000000;
    if (total > std::numeric_limits<int64_t>::max() || total < std::numeric_limits<int64_t>::min())
      return fail("pcapng: time stamp out of range");
    return Timestamp(nanoseconds(int64_t(total)));
  }

  // Enhanced (32-bit interface) and obsolete (16-bit interface, then a
  // drop count) packet blocks share the rest of their layout.
  Status packet(uint32_t length, bool enhanced) {
    auto n = in_.want(28);
    if (!n) return std::unexpected(n.error());
    if (*n < 28) return fail("unexpected end of file");
    const uint8_t* p = in_.head();
    const uint32_t id = enhanced ? u32(p + 8) : u16(p + 8);
    const uint64_t units = uint64_t(u32(p + 12)) << 32 | u32(p + 16);
    const uint32_t caplen = u32(p + 20);
    if (caplen > length - 32 || pad4(caplen) > length - 32)
      return fail(fmt::format("pcapng: capture length {} exceeds its block of {} bytes", caplen, length));
    auto iface = interfaceOf(id);
    if (!iface) return std::unexpected(iface.error());
    auto ts = stamp(**iface, units);
    if (!ts) return std::unexpected(ts.error());
    in_.skip(28);
    if (auto st = emit(**iface, *ts, caplen, length - 32 - caplen); !st) return st;
    return trailer(length);
  }

  // No interface field (always the first) and no time stamp: the frame
  // takes the time of the packet before it.
  Status simplePacket(uint32_t length) {
    auto n = in_.want(12);
    if (!n) return std::unexpected(n.error());
    if (*n < 12) return fail("unexpected end of file");
    const uint32_t origlen = u32(in_.head() + 8);
    auto iface = interfaceOf(0);
    if (!iface) return std::unexpected(iface.error());
    uint32_t caplen = std::min(origlen, length - 16);
    if ((*iface)->snaplen != 0) caplen = std::min(caplen, (*iface)->snaplen);
    in_.skip(12);
    if (auto st = emit(**iface, last_, caplen, length - 16 - caplen); !st) return st;
    return trailer(length);
  }

  // Reads caplen packet bytes into a frame, skips the rest bytes after
  // them (padding, options) and sends the frame.
  Status emit(const Interface& iface, Timestamp ts, uint32_t caplen, size_t rest) {
    f_.linktype = iface.linktype;
    if (auto st = in_.take(f_.data, caplen); !st) return st;
    if (auto st = discard(rest); !st) return st;
    last_ = ts;
    f_.ts = realtime_ ? clock_() : ts;
    if (!queue_.exchange(f_)) stopped_ = true;
    return {};
  }

  BufferedInput& in_;
  Channel<Frame>& queue_;
  const bool realtime_;
  const WallClock& clock_;
  bool big_ = false;  // the current section's byte order
  std::vector<Interface> interfaces_;  // of the current section, by id
  Bytes block_;
  // Refilled in place: the storage that each exchange hands back usually
  // holds the next packet without an allocation.
  Frame f_;
  Timestamp last_{};
  bool stopped_ = false;  // the queue was closed
};

}  // namespace

Status readPcapng(BufferedInput& in, Channel<Frame>& queue, bool realtime, const WallClock& clock) {
  return PcapngReader(in, queue, realtime, clock).run();
}

}  // namespace companion

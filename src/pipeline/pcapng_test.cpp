#include "pipeline/pcapng.h"

#include "pipeline/pcapfile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace companion {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Writes pcapng files block by block, in the byte order of the section
// being written. Lengths are right unless a test overrides them.
class PcapngWriter {
 public:
  Bytes bytes;

  PcapngWriter& section(bool bigEndian, uint16_t major = 1, uint32_t byteOrderMagic = 0x1a2b3c4d) {
    big_ = bigEndian;
    Bytes body = cat(n32(byteOrderMagic), n16(major), n16(0), n32(0xffffffff), n32(0xffffffff));
    return block(0x0a0d0d0a, body);
  }

  // options: made by option(), ended by n32(0).
  PcapngWriter& interface(uint16_t linktype, const Bytes& options = {}) {
    return block(1, cat(n16(linktype), n16(0), n32(262144), options));
  }
  Bytes option(uint16_t code, const Bytes& value) const {
    return cat(n16(code), n16(uint16_t(value.size())), padded(value));
  }
  Bytes tsresol(uint8_t v) const { return cat(option(9, {v}), n32(0)); }
  Bytes tsoffset(uint64_t v) const { return big_ ? cat(n32(uint32_t(v >> 32)), n32(uint32_t(v))) : cat(n32(uint32_t(v)), n32(uint32_t(v >> 32))); }

  PcapngWriter& enhanced(uint32_t iface, uint64_t units, const Bytes& data, Bytes options = {}) {
    return block(6, cat(n32(iface), stamp(units), n32(uint32_t(data.size())), n32(uint32_t(data.size())),
                        padded(data), options));
  }

  PcapngWriter& obsolete(uint16_t iface, uint64_t units, const Bytes& data) {
    return block(2, cat(n16(iface), n16(0), stamp(units), n32(uint32_t(data.size())),
                        n32(uint32_t(data.size())), padded(data)));
  }

  PcapngWriter& simple(const Bytes& data, uint32_t origlen) { return block(3, cat(n32(origlen), padded(data))); }

  // Any block; length and trailer are the true total length unless given.
  PcapngWriter& block(uint32_t type, const Bytes& body, std::optional<uint32_t> length = {},
                      std::optional<uint32_t> trailer = {}) {
    const uint32_t total = uint32_t(body.size() + 12);
    bytes = cat(bytes, n32(type), n32(length.value_or(total)), body, n32(trailer.value_or(length.value_or(total))));
    return *this;
  }

  Bytes n16(uint16_t v) const {
    Bytes b(2);
    big_ ? putBe16(b.data(), v) : putLe16(b.data(), v);
    return b;
  }
  Bytes n32(uint32_t v) const {
    Bytes b(4);
    big_ ? putBe32(b.data(), v) : putLe32(b.data(), v);
    return b;
  }

  template <class... B>
  static Bytes cat(const Bytes& first, const B&... rest) {
    Bytes out = first;
    (out.insert(out.end(), rest.begin(), rest.end()), ...);
    return out;
  }
  static Bytes padded(Bytes b) {
    b.resize((b.size() + 3) & ~size_t(3), 0);
    return b;
  }
 private:
  Bytes stamp(uint64_t units) const { return cat(n32(uint32_t(units >> 32)), n32(uint32_t(units))); }

  bool big_ = false;
};

struct ReadResult {
  Status status;
  std::vector<Frame> frames;
};

ReadResult readBytes(const Bytes& b, size_t piece = SIZE_MAX, bool realtime = false,
                     const WallClock& clock = wallNow) {
  MemoryReader in(b, piece);
  Channel<Frame> q(std::numeric_limits<size_t>::max());
  ReadResult r{readPcap(in, q, realtime, clock), {}};
  q.close();
  Frame f;
  while (q.receive(f) == RecvStatus::value) r.frames.push_back(std::move(f));
  return r;
}

Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

struct Wanted {
  Timestamp ts;
  uint32_t linktype;
  Bytes data;
};

// Two sections of opposite byte orders; interfaces of three link types and
// time stamp resolutions; every packet block kind; a block to skip.
Bytes mixedFile(bool bigFirst) {
  PcapngWriter w;
  w.section(bigFirst)
      .interface(1)                           // microseconds by default
      .interface(113, w.tsresol(9))           // nanoseconds
      .interface(101, w.tsresol(0x80 | 20))   // 2^-20 s
      .block(4, Bytes(20, 0x33))                        // name resolution: skipped
      .enhanced(0, 1700000000'123456ull, filled(61, 1), w.n32(0))  // padded data, an empty option list
      .enhanced(1, 1700000001'987654321ull, filled(64, 2))
      .enhanced(2, (1700000002ull << 20) + (1u << 19), filled(3, 3))
      .obsolete(1, 1700000003'000000001ull, filled(40, 4))
      .simple(filled(60, 5), 1500)                      // the first interface; the time of the one before
      .section(!bigFirst)
      .interface(228, [&] {                   // milliseconds, 100 s later
        Bytes o = w.option(14, w.tsoffset(100));
        const Bytes end = w.tsresol(3);
        o.insert(o.end(), end.begin(), end.end());
        return o;
      }())
      .enhanced(0, 1700000004'250ull, filled(20, 6));
  return w.bytes;
}

const std::vector<Wanted> kMixedFrames = {
    {Timestamp(1700000000s + 123456us), 1, filled(61, 1)},
    {Timestamp(1700000001s + 987654321ns), 113, filled(64, 2)},
    {Timestamp(1700000002s + 500ms), 101, filled(3, 3)},
    {Timestamp(1700000003s + 1ns), 113, filled(40, 4)},
    {Timestamp(1700000003s + 1ns), 1, filled(60, 5)},
    {Timestamp(1700000104s + 250ms), 228, filled(20, 6)},
};

TEST(ReadPcapng, ReadsEveryPacketBlockOfEverySectionInAnyReadSizes) {
  for (bool big : {false, true}) {
    for (size_t piece : {size_t(1), size_t(7), SIZE_MAX}) {
      SCOPED_TRACE(testing::Message() << "big-endian first " << big << ", piece " << piece);
      const auto r = readBytes(mixedFile(big), piece);
      ASSERT_TRUE(r.status) << r.status.error().text;
      ASSERT_EQ(r.frames.size(), kMixedFrames.size());
      for (size_t i = 0; i < r.frames.size(); i++) {
        EXPECT_EQ(r.frames[i].ts, kMixedFrames[i].ts) << i;
        EXPECT_EQ(r.frames[i].linktype, kMixedFrames[i].linktype) << i;
        EXPECT_EQ(r.frames[i].data, kMixedFrames[i].data) << i;
      }
    }
  }
}

TEST(ReadPcapng, RealtimeStampsFramesWithTheClock) {
  const Timestamp now = Timestamp(1800000000s + 42ns);
  const auto r = readBytes(mixedFile(false), SIZE_MAX, true, [&] { return now; });
  ASSERT_TRUE(r.status);
  ASSERT_EQ(r.frames.size(), kMixedFrames.size());
  for (const auto& f : r.frames) EXPECT_EQ(f.ts, now);
}

TEST(ReadPcapng, DamageEndsTheReadWithAClearErrorAfterTheGoodPackets) {
  auto good = [] {
    PcapngWriter w;
    w.section(false).interface(1).enhanced(0, 1, filled(60, 1));
    return w;
  };
  auto with = [&](auto&& add) {
    PcapngWriter w = good();
    add(w);
    return w.bytes;
  };
  Bytes cut = mixedFile(false);
  cut.resize(cut.size() - 30);

  struct Case {
    std::string name;
    Bytes input;
    std::string error;
    size_t frames;
  };
  const Case cases[] = {
      {"only the magic", {0x0a, 0x0d, 0x0d, 0x0a}, "unexpected end of file", 0},
      {"unknown byte-order magic", [] {
         PcapngWriter w;
         return w.section(false, 1, 0x11223344).bytes;
       }(),
       "pcapng: unknown byte-order magic 11223344", 0},
      {"version 2", [] {
         PcapngWriter w;
         return w.section(true, 2).bytes;
       }(),
       "pcapng: unsupported version 2.0", 0},
      {"length not a multiple of 4", with([](PcapngWriter& w) { w.block(6, Bytes(24, 0), 37); }),
       "pcapng: block length 37 is not a multiple of 4", 1},
      {"length too small", with([](PcapngWriter& w) { w.block(6, Bytes(16, 0), 28); }),
       "pcapng: block length 28 is too small for block type 0x6", 1},
      // Claims nearly 4 GiB: an error, not an allocation.
      {"length over the bound", with([](PcapngWriter& w) { w.block(6, Bytes(20, 0), 0xfffffffc); }),
       "pcapng: block length 4294967292 exceeds the limit of 16777216", 1},
      {"length longer than the data", with([](PcapngWriter& w) { w.block(6, Bytes(40, 0), 16u << 20); }),
       "unexpected end of file", 1},
      {"trailing length differs", with([](PcapngWriter& w) { w.block(7, Bytes(8, 0), {}, 24); }),
       "pcapng: trailing block length 24 differs from the leading 20", 1},
      {"capture length past the block", with([](PcapngWriter& w) {
         w.block(6, w.cat(w.n32(0), w.n32(0), w.n32(1), w.n32(100), w.n32(100), Bytes(40, 0)));
       }),
       "pcapng: capture length 100 exceeds its block of 72 bytes", 1},
      {"unknown interface", with([](PcapngWriter& w) { w.enhanced(2, 1, filled(10, 1)); }),
       "pcapng: packet of unknown interface 2", 1},
      {"simple packet without an interface", [] {
         PcapngWriter w;
         return w.section(false).simple(filled(10, 1), 10).bytes;
       }(),
       "pcapng: packet of unknown interface 0", 0},
      {"interfaces end with their section", with([](PcapngWriter& w) {
         w.section(true).enhanced(0, 1, filled(10, 1));
       }),
       "pcapng: packet of unknown interface 0", 1},
      {"decimal resolution beyond 128 bits", with([](PcapngWriter& w) { w.interface(1, w.tsresol(39)); }),
       "pcapng: unsupported time stamp resolution 0x27", 1},
      {"option past its block", with([](PcapngWriter& w) {
         w.interface(1, w.cat(w.n16(2), w.n16(64), Bytes(8, 'x')));  // a name claiming 64 bytes
       }),
       "pcapng: an interface option runs past its block", 1},
      {"cut in a packet", cut, "unexpected end of file", 5},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(3), SIZE_MAX}) {
      SCOPED_TRACE(c.name + ", piece " + std::to_string(piece));
      const auto r = readBytes(c.input, piece);
      ASSERT_FALSE(r.status);
      EXPECT_EQ(r.status.error().text, c.error);
      EXPECT_EQ(r.frames.size(), c.frames);
    }
  }
}

TEST(ReadPcapng, StopsWhenTheQueueIsClosed) {
  Channel<Frame> q(1);
  q.close();
  const Bytes file = mixedFile(false);
  MemoryReader in(file);
  EXPECT_TRUE(readPcap(in, q, false));
}

}  // namespace
}  // namespace companion

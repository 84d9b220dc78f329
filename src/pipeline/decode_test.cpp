/*
 * Builds link-layer frames byte by byte and checks both decoding steps: finding the IPv4 header
 * behind each kind of link header, and reading one TCP segment from it. ipPacket turns an IpSpec
 * into a packet whose header fields may contradict the bytes really present, and ether and concat
 * put a link header in front. Decoded results are views into the frame, so a frame has to stay
 * alive while its bytes are compared.
 */
#include <gtest/gtest.h>

#include <string>

#include "pipeline/flow.h"

namespace companion {
namespace {

using namespace std::chrono_literals;

// One IPv4/TCP packet from 192.168.1.5:50000 to 203.0.113.9:48001.
struct IpSpec {
  // The cases set these fields with designated initializers, which C++ accepts only in declaration
  // order, so reordering the fields breaks the tables.
  uint8_t version = 4;
  size_t ihl = 5;         // IP header length in 32-bit words
  // The marker for the true length is negative because 0 is itself a value under test.
  int totalLen = -1;      // -1: the true length
  uint16_t frag = 0;      // flags and fragment offset word
  uint8_t proto = 6;
  size_t dataOff = 5;     // TCP header length in 32-bit words, as written
  // dataOff is only a claim in the header, while this sets the real size. A valid packet with
  // options needs both changed together, such as 8 words and 32 bytes.
  size_t tcpHeader = 20;  // TCP header bytes actually present (options included)
  Bytes payload = {'h', 'e', 'l', 'l', 'o'};
};

Bytes ipPacket(const IpSpec& s) {
  // tcpHeader must be at least 14, because the flags at TCP byte 13 are written whatever its
  // value. Both checksums stay 0, which the decoder does not look at.
  Bytes p(s.ihl * 4 + s.tcpHeader, 0);
  p[0] = uint8_t(s.version << 4 | s.ihl);
  const size_t total = p.size() + s.payload.size();
  putBe16(&p[2], uint16_t(s.totalLen < 0 ? total : size_t(s.totalLen)));
  putBe16(&p[6], s.frag);
  p[8] = 64;
  p[9] = s.proto;
  const uint8_t addrs[] = {192, 168, 1, 5, 203, 0, 113, 9};
  // With ihl 4 the header is only 16 bytes, so the destination address lands in the first four TCP
  // bytes and the ports then overwrite it. That packet is meant to be dropped.
  std::copy(std::begin(addrs), std::end(addrs), p.begin() + 12);
  for (size_t i = 20; i < s.ihl * 4; i++) p[i] = 0x01;  // NOP options
  uint8_t* tcp = &p[s.ihl * 4];
  putBe16(tcp, 50000);
  putBe16(tcp + 2, 48001);
  putBe32(tcp + 4, 0x01020304);
  putBe32(tcp + 8, 0xdeadbeef);  // acknowledgement: not kept
  tcp[12] = uint8_t(s.dataOff << 4);
  tcp[13] = 0x18;
  for (size_t i = 20; i < s.tcpHeader; i++) tcp[i] = 0x01;
  p.insert(p.end(), s.payload.begin(), s.payload.end());
  return p;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes ether(std::initializer_list<uint8_t> typesAndTags) {
  // Twelve filler bytes stand for the two MAC addresses, so the first EtherType lands at offset
  // 12, where the decoder reads it.
  Bytes h(12, 0xaa);
  h.insert(h.end(), typesAndTags);
  return h;
}

TEST(Ipv4FromLink, FindsTheIPHeaderOfEverySupportedLinkType) {
  const Bytes ip = ipPacket({});
  struct Case {
    std::string name;
    uint32_t linktype;
    Bytes header;  // put in front of the IP packet
    bool ipv4;
  };
  // Version 1 has its protocol type in the last two of 16 bytes, version 2 in the first two of 20.
  // The filler differs from an IPv4 type, so reading at the wrong offset fails.
  const Bytes sll1 = concat(Bytes(14, 0x11), {0x08, 0x00});
  const Bytes sll2 = concat({0x08, 0x00}, Bytes(18, 0x22));
  const Case cases[] = {
      {"null little-endian family", 0, {2, 0, 0, 0}, true},
      {"null big-endian family", 0, {0, 0, 0, 2}, true},
      {"null IPv6 family 24", 0, {24, 0, 0, 0}, false},
      {"null IPv6 family 28", 0, {0, 0, 0, 28}, false},
      {"null IPv6 family 30", 0, {30, 0, 0, 0}, false},
      {"loop little-endian family", 108, {2, 0, 0, 0}, true},
      {"loop big-endian family", 108, {0, 0, 0, 2}, true},
      {"loop IPv6", 108, {0, 0, 0, 24}, false},
      {"ethernet", 1, ether({0x08, 0x00}), true},
      {"ethernet IPv6", 1, ether({0x86, 0xdd}), false},
      {"ethernet ARP", 1, ether({0x08, 0x06}), false},
      {"ethernet 802.1Q", 1, ether({0x81, 0x00, 0x00, 0x05, 0x08, 0x00}), true},
      {"ethernet 802.1Q in 802.1ad", 1,
       ether({0x88, 0xa8, 0x00, 0x07, 0x81, 0x00, 0x00, 0x05, 0x08, 0x00}), true},
      {"ethernet 802.1Q carrying IPv6", 1, ether({0x81, 0x00, 0x00, 0x05, 0x86, 0xdd}), false},
      {"raw 12", 12, {}, true},
      {"raw 14", 14, {}, true},
      {"raw 101", 101, {}, true},
      {"ipv4 228", 228, {}, true},
      {"linux cooked", 113, sll1, true},
      {"linux cooked IPv6", 113, concat(Bytes(14, 0x11), {0x86, 0xdd}), false},
      {"linux cooked v2", 276, sll2, true},
      {"linux cooked v2 IPv6", 276, concat({0x86, 0xdd}, Bytes(18, 0x22)), false},
      {"unsupported 127", 127, {}, false},
      {"unsupported 105", 105, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes frame = concat(c.header, ip);
    const auto got = ipv4FromLink(c.linktype, frame);
    // This must be an ASSERT, since got is dereferenced below. A mismatch ends the whole test, so
    // later cases do not run.
    ASSERT_EQ(got.has_value(), c.ipv4);
    if (c.ipv4) {
      EXPECT_EQ(Bytes(got->begin(), got->end()), ip);
    }
  }
}

TEST(Ipv4FromLink, FramesShorterThanTheirLinkHeaderYieldNothing) {
  struct Case {
    std::string name;
    uint32_t linktype;
    Bytes frame;
  };
  // The tagged frames show where the walk stops. The first has 17 bytes, but its tag would end at
  // 18, so the type stays 802.1Q and the frame is dropped. In the second, 19 bytes hold the outer
  // tag, but the inner one would end at 22.
  const Case cases[] = {
      {"null 3 bytes", 0, {2, 0, 0}},
      {"ethernet 13 bytes", 1, Bytes(13, 0)},
      // An 802.1Q type whose 4-byte tag does not fit ends the walk on the tag type.
      {"ethernet tag past the end", 1, ether({0x81, 0x00, 0x00, 0x05, 0x08})},
      {"ethernet inner tag past the end", 1, ether({0x88, 0xa8, 0x00, 0x07, 0x81, 0x00, 0x00})},
      {"linux cooked 15 bytes", 113, concat(Bytes(13, 0), {0x08, 0x00})},
      {"linux cooked v2 19 bytes", 276, concat({0x08, 0x00}, Bytes(17, 0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ipv4FromLink(c.linktype, c.frame).has_value());
  }
  // A bare link header is a valid, empty IP part; parsePacket drops it.
  EXPECT_EQ(ipv4FromLink(1, ether({0x08, 0x00}))->size(), 0u);
}

TEST(ParsePacket, FillsTheSegmentFromIPAndTCPHeaders) {
  const Timestamp ts = Timestamp(1700000000s + 123456789ns);
  // The frame needs a name: the segment's payload points into it and is read until the end of the
  // test.
  const Bytes f = concat(ether({0x08, 0x00}), ipPacket({}));
  const auto g = parsePacket(ts, 1, f);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ts, ts);
  EXPECT_EQ(g->src, (std::array<uint8_t, 4>{192, 168, 1, 5}));
  EXPECT_EQ(g->dst, (std::array<uint8_t, 4>{203, 0, 113, 9}));
  EXPECT_EQ(g->srcPort, 50000);
  EXPECT_EQ(g->dstPort, 48001);
  EXPECT_EQ(g->seq, 0x01020304u);
  EXPECT_EQ(g->flags, 0x18);
  EXPECT_EQ(Bytes(g->payload.begin(), g->payload.end()), (Bytes{'h', 'e', 'l', 'l', 'o'}));
}

// The fragment cases turn on the mask 0x3fff, which covers the more-fragments bit and the offset
// but not don't-fragment: 0x4000 gives 0 and passes, while 0x40b9 leaves 0x00b9 and is dropped.
TEST(ParsePacket, HeaderVariants) {
  struct Case {
    std::string name;
    IpSpec spec;
    bool decodes;
    Bytes payload = {'h', 'e', 'l', 'l', 'o'};
  };
  // The default packet has 20 + 20 + 5 = 45 bytes. A total length of 43 therefore leaves 3 payload
  // bytes, and 39 is below the 40 that both headers need. Data offset 15 claims 60 bytes where 25
  // are present. The 19-byte TCP header goes with an empty payload, because payload bytes would
  // otherwise fill the missing place and make the length check pass.
  const Case cases[] = {
      {"IP options: TCP follows the 24-byte header", {.ihl = 6}, true},
      {"IP header length 16", {.ihl = 4}, false},
      {"version 6", {.version = 6}, false},
      {"UDP", {.proto = 17}, false},
      {"total length 0 keeps the captured bytes", {.totalLen = 0}, true},
      {"total length past the capture keeps the captured bytes", {.totalLen = 1000}, true},
      {"total length cuts the payload", {.totalLen = 43}, true, {'h', 'e', 'l'}},
      {"total length shorter than both headers", {.totalLen = 39}, false},
      {"don't-fragment alone", {.frag = 0x4000}, true},
      {"more fragments", {.frag = 0x2000}, false},
      {"later fragment", {.frag = 0x0001}, false},
      {"last fragment with don't-fragment", {.frag = 0x4000 | 0x00b9}, false},
      {"TCP options skipped", {.dataOff = 8, .tcpHeader = 32}, true},
      {"TCP data offset 16 bytes", {.dataOff = 4}, false},
      {"TCP data offset past the end", {.dataOff = 15, .tcpHeader = 20}, false},
      {"TCP header cut short", {.tcpHeader = 19, .payload = {}}, false},
      {"empty payload", {.payload = {}}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes ip = ipPacket(c.spec);
    // Link type 101 has no link header, so the outcome depends on the IP and TCP fields alone.
    const auto g = parsePacket(Timestamp{}, 101, ip);
    ASSERT_EQ(g.has_value(), c.decodes);
    if (!c.decodes) continue;
    EXPECT_EQ(g->srcPort, 50000);
    EXPECT_EQ(g->dstPort, 48001);
    EXPECT_EQ(Bytes(g->payload.begin(), g->payload.end()), c.payload);
  }
}

TEST(ParsePacket, CutsEthernetPaddingByTheTotalLength) {
  // A 46-byte minimum Ethernet payload: 40 header bytes, 2 payload bytes and
  // 4 padding bytes; a total length of 0 would keep the padding.
  Bytes ip = ipPacket({.payload = {'o', 'k'}});
  // The padding is added after ipPacket wrote the total length of 42, so the decoder has 46 bytes
  // at hand and must cut them back.
  ip.insert(ip.end(), {0, 0, 0, 0});
  const Bytes small = concat(ether({0x08, 0x00}), ip);
  auto g = parsePacket(Timestamp{}, 1, small);
  ASSERT_TRUE(g);
  EXPECT_EQ(Bytes(g->payload.begin(), g->payload.end()), (Bytes{'o', 'k'}));

  // A 60-byte packet in a 64-byte Ethernet payload.
  Bytes big = ipPacket({.payload = Bytes(20, 'x')});
  ASSERT_EQ(big.size(), 60u);
  big.insert(big.end(), 4, 0xee);
  const Bytes large = concat(ether({0x08, 0x00}), big);
  g = parsePacket(Timestamp{}, 1, large);
  ASSERT_TRUE(g);
  EXPECT_EQ(Bytes(g->payload.begin(), g->payload.end()), Bytes(20, 'x'));
}

TEST(ParsePacket, DropsShortAndForeignFrames) {
  // One byte short of the smallest IPv4 header, though 0x45 would pass the version check.
  EXPECT_FALSE(parsePacket(Timestamp{}, 101, Bytes(19, 0x45)));
  // A valid packet, dropped for its link type alone.
  EXPECT_FALSE(parsePacket(Timestamp{}, 105, ipPacket({})));
  // An empty frame passes through the raw link type as it is, so the size check has to come before
  // the first byte is read.
  EXPECT_FALSE(parsePacket(Timestamp{}, 101, {}));
}

}  // namespace
}  // namespace companion

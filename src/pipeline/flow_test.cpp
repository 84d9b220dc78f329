#include "pipeline/flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/stats.h"

namespace companion {
namespace {

using namespace std::chrono_literals;

const Timestamp t0 = Timestamp(std::chrono::seconds(1740848645));
using addr = std::array<uint8_t, 4>;
constexpr addr kPlayer = {192, 168, 1, 5};
constexpr addr kServer = {203, 0, 113, 9};
constexpr uint16_t kClientPort = 50000;
constexpr char kHash[] = "5f4dcc3b5aa765d61d8327deb882cf99";

constexpr uint8_t SYN = 0x02, FIN = 0x01, RST = 0x04, ACK = 0x10, PSH = 0x08;

// One emitted packet, decoded.
struct pkt {
  Timestamp ts;
  addr src{}, dst{};
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0;
  uint8_t flags = 0;
  std::string payload;
};

// Decodes an emitted packet and checks the header fields that never vary.
pkt decode(Timestamp ts, ByteView b) {
  pkt p;
  p.ts = ts;
  if (b.size() < 40) {
    ADD_FAILURE() << "packet of " << b.size() << " bytes";
    return p;
  }
  EXPECT_EQ(b[0], 0x45);
  EXPECT_EQ(b[1], 0);
  EXPECT_EQ(be16(&b[2]), b.size());
  EXPECT_EQ(be32(&b[4]), 0u);  // identification, flags, fragment offset
  EXPECT_EQ(b[8], 64);
  EXPECT_EQ(b[9], 6);
  uint32_t sum = 0;  // a valid header sums to 0xffff in one's complement
  for (size_t i = 0; i < 20; i += 2) sum += be16(&b[i]);
  while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
  EXPECT_EQ(sum, 0xffffu) << "IP header checksum";
  EXPECT_EQ(be32(&b[28]), 0u);  // acknowledgement number
  EXPECT_EQ(b[32], 0x50);
  EXPECT_EQ(be16(&b[34]), 0xffff);
  EXPECT_EQ(be16(&b[36]), 0);  // TCP checksum
  EXPECT_EQ(be16(&b[38]), 0);  // urgent pointer
  std::copy_n(&b[12], 4, p.src.begin());
  std::copy_n(&b[16], 4, p.dst.begin());
  p.sport = be16(&b[20]);
  p.dport = be16(&b[22]);
  p.seq = be32(&b[24]);
  p.flags = b[33];
  p.payload.assign(b.begin() + 40, b.end());
  return p;
}

// A login structure: 12 bytes not examined, the user name field, the hash.
std::string loginStruct(std::string_view user, std::string_view md5) {
  std::string s(12, 'H');
  s += user;
  s.append(32 - user.size(), '\0');
  s += md5;
  return s;
}

class AssemblerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Masker> mask = newMasker();
  Stats stats{[] { return t0; }};
  std::vector<pkt> out;
  std::unique_ptr<Assembler> as = newAssembler();
  uint16_t port = 48001;  // the server port of the connection under test

  std::unique_ptr<Assembler> newAssembler() {
    return companion::newAssembler(*mask, [this](Timestamp ts, ByteView b) { out.push_back(decode(ts, b)); }, stats);
  }
  // A fresh assembler over the same masker and board, for the next case of a table.
  void restart() {
    out.clear();
    as = newAssembler();
  }

  Segment seg(bool fromServer, uint32_t seq, uint8_t flags, std::string_view payload, Timestamp ts) {
    Segment g;
    g.ts = ts;
    g.src = fromServer ? kServer : kPlayer;
    g.dst = fromServer ? kPlayer : kServer;
    g.srcPort = fromServer ? port : kClientPort;
    g.dstPort = fromServer ? kClientPort : port;
    g.seq = seq;
    g.flags = flags;
    // The view lives as long as the caller's text, for the feed it makes.
    g.payload = ByteView(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return g;
  }
  void client(uint32_t seq, uint8_t flags, std::string_view payload = "", Timestamp ts = t0) {
    as->feed(seg(false, seq, flags, payload, ts));
  }
  void server(uint32_t seq, uint8_t flags, std::string_view payload = "", Timestamp ts = t0) {
    as->feed(seg(true, seq, flags, payload, ts));
  }
  void learnAlice() { mask->learn("alice", kHash); }

  // The data sent in one direction, in order; checks that it is contiguous.
  std::string sent(bool fromServer) {
    std::string all;
    std::optional<uint32_t> next;
    for (const pkt& p : out) {
      if ((p.src == kServer) != fromServer || p.flags != (ACK | PSH)) continue;
      if (next) {
        EXPECT_EQ(p.seq, *next) << "after " << all.size() << " bytes";
      }
      next = p.seq + uint32_t(p.payload.size());
      all += p.payload;
    }
    return all;
  }
};

TEST(IpChecksum, KnownHeaders) {
  struct {
    Bytes header;
    uint16_t want;
  } cases[] = {
      {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,  //
        0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
       0xb861},
      {Bytes(20, 0x00), 0xffff},
      {Bytes(20, 0xff), 0x0000},  // the carry folds more than once
  };
  for (const auto& c : cases) EXPECT_EQ(ipChecksum(c.header), c.want);
}

TEST_F(AssemblerTest, IgnoresSegmentsWithoutAServerPort) {
  Segment g = seg(false, 1, SYN, "", t0);
  g.dstPort = 443;
  as->feed(g);
  g.flags = ACK;
  const uint8_t data[] = {1, 2, 3};
  g.payload = data;
  as->feed(g);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(as->flowCount(), 0u);
  auto s = stats.snapshot();
  EXPECT_TRUE(s.packets.empty());
  EXPECT_TRUE(s.bytes.empty());
}

TEST_F(AssemblerTest, ReplacesThePlayersAddressAndKeepsTheServerSide) {
  client(100, SYN);
  server(9000, SYN | ACK);
  client(101, ACK | PSH, "ping");
  server(9001, ACK | PSH, "pong!");
  ASSERT_EQ(out.size(), 4u);
  for (const pkt& p : out) {
    const bool fromServer = p.src == kServer;
    EXPECT_EQ(fromServer ? p.dst : p.src, kClientAddr);
    EXPECT_EQ(fromServer ? p.src : p.dst, kServer);
    EXPECT_EQ(p.sport, fromServer ? 48001 : kClientPort);
    EXPECT_EQ(p.dport, fromServer ? kClientPort : 48001);
    EXPECT_EQ(p.ts, t0);
  }
  EXPECT_EQ(out[0].seq, 100u);
  EXPECT_EQ(out[1].seq, 9000u);
  EXPECT_EQ(sent(false), "ping");
  EXPECT_EQ(sent(true), "pong!");
  auto s = stats.snapshot();
  EXPECT_EQ(s.packets, (std::map<std::string, int64_t>{{"48001 C\u2192S", 2}, {"48001 S\u2192C", 2}}));
  EXPECT_EQ(s.bytes, (std::map<std::string, int64_t>{{"48001 C\u2192S", 4}, {"48001 S\u2192C", 5}}));
  EXPECT_EQ(s.emittedBytes, 9);
}

// A player's own port can be a server port by chance (here 48000 towards a
// server's 48001): the answers join the connection's flow, and the player's
// address never leaves, whichever of the connection's segments comes first.
TEST_F(AssemblerTest, BetweenTwoServerPortsTheAnswersJoinTheConnection) {
  struct Step {
    bool fromServer;
    uint8_t flags;
    const char* payload;
  };
  struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"handshake", {{false, SYN, ""}, {true, SYN | ACK, ""}, {false, ACK | PSH, "hi"}, {true, ACK | PSH, "ok"}}},
      {"data only", {{false, ACK | PSH, "hi"}, {true, ACK | PSH, "ok"}}},
      {"the answer to the connect first", {{true, SYN | ACK, ""}, {false, ACK | PSH, "hi"}, {true, ACK | PSH, "ok"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    const StatsSnapshot before = stats.snapshot();
    uint32_t seq[2] = {100, 9000};
    for (const Step& st : c.steps) {
      Segment g = seg(st.fromServer, seq[st.fromServer], st.flags, st.payload, t0);
      (st.fromServer ? g.dstPort : g.srcPort) = 48000;
      as->feed(g);
      seq[st.fromServer] += uint32_t(std::string_view(st.payload).size()) + ((st.flags & SYN) ? 1 : 0);
    }
    EXPECT_EQ(as->flowCount(), 1u);
    for (const pkt& p : out) {
      const bool fromServer = p.src == kServer;
      EXPECT_EQ(fromServer ? p.dst : p.src, kClientAddr);
      EXPECT_EQ(fromServer ? p.src : p.dst, kServer);
      EXPECT_EQ(p.sport, fromServer ? 48001 : 48000);
    }
    EXPECT_EQ(sent(false), "hi");
    EXPECT_EQ(sent(true), "ok");
    // Every segment counted under the server's port, in its own direction.
    const StatsSnapshot now = stats.snapshot();
    auto added = [&](const std::string& key) {
      auto count = [&](const StatsSnapshot& s) { return s.packets.contains(key) ? s.packets.at(key) : 0; };
      return count(now) - count(before);
    };
    const auto fromServer = std::ranges::count_if(c.steps, [](const Step& st) { return st.fromServer; });
    EXPECT_EQ(added("48001 S\u2192C"), fromServer);
    EXPECT_EQ(added("48001 C\u2192S"), int64_t(c.steps.size()) - fromServer);
    EXPECT_EQ(now.packets.size(), 2u);
  }
}

TEST_F(AssemblerTest, FlagsAndSequenceNumbersOfControlPackets) {
  struct in {
    bool fromServer;
    uint32_t seq;
    uint8_t flags;
    std::string payload;
  };
  struct want {
    uint32_t seq;
    uint8_t flags;
    std::string payload;
  };
  struct {
    const char* name;
    std::vector<in> segments;
    std::vector<want> packets;
  } cases[] = {
      {"SYN", {{false, 100, SYN, ""}}, {{100, SYN, ""}}},
      {"SYN|ACK", {{true, 9000, SYN | ACK, ""}}, {{9000, SYN | ACK, ""}}},
      {"SYN's payload and FIN are ignored", {{false, 100, SYN | FIN, "data"}}, {{100, SYN | FIN, ""}}},
      {"FIN|PSH|ACK with data",
       {{false, 100, SYN, ""}, {false, 101, FIN | PSH | ACK, "bye"}},
       {{100, SYN, ""}, {101, ACK | PSH, "bye"}, {104, FIN | ACK, ""}}},
      {"bare RST", {{false, 100, SYN, ""}, {false, 101, RST, ""}}, {{100, SYN, ""}, {101, RST, ""}}},
      {"RST keeps only RST and ACK", {{true, 7, RST | ACK | PSH | 0x20, ""}}, {{7, RST | ACK, ""}}},
      {"FIN keeps only FIN", {{false, 7, FIN | 0xc0, ""}}, {{7, FIN, ""}}},
      {"FIN after a retransmission follows the last accepted byte",
       {{false, 5000, ACK, "abcdef"}, {false, 5002, FIN | ACK, "cd"}},
       {{5000, ACK | PSH, "abcdef"}, {5006, FIN | ACK, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    for (const in& g : c.segments) as->feed(seg(g.fromServer, g.seq, g.flags, g.payload, t0));
    ASSERT_EQ(out.size(), c.packets.size());
    for (size_t i = 0; i < out.size(); i++) {
      EXPECT_EQ(out[i].seq, c.packets[i].seq) << i;
      EXPECT_EQ(out[i].flags, c.packets[i].flags) << i;
      EXPECT_EQ(out[i].payload, c.packets[i].payload) << i;
    }
  }
}

TEST_F(AssemblerTest, RetransmissionsAndOverlaps) {
  struct {
    uint32_t seq;
    std::string payload;
    std::string emitted;  // new bytes, which start at 1005
  } cases[] = {
      {1001, "abcd", ""},        {1002, "bc", ""},          {1001, "a", ""},
      {900, "zz", ""},           {1003, "cdef", "ef"},      {1001, "abcdefgh", "efgh"},
      {1005, "ef", "ef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    restart();
    client(1000, SYN);
    client(1001, ACK, "abcd");
    out.clear();
    client(c.seq, ACK, c.payload);
    EXPECT_EQ(sent(false), c.emitted);
    if (!c.emitted.empty()) {
      EXPECT_EQ(out[0].seq, 1005u);
    }
  }
  EXPECT_EQ(stats.snapshot().gaps, 0);
}

TEST_F(AssemblerTest, AGapReleasesWhatIsPendingAndTheHoleIsNeverFilled) {
  learnAlice();  // so that a hold-back keeps bytes pending
  client(1000, SYN);
  client(1001, ACK, "abcd");
  EXPECT_EQ(out.size(), 1u);  // held back
  client(1010, ACK, "xyz");
  EXPECT_EQ(stats.snapshot().gaps, 1);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].seq, 1001u);
  EXPECT_EQ(out[1].payload, "abcd");
  client(1005, ACK, "efghi");  // would have filled the hole
  client(1013, FIN | ACK);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[2].seq, 1010u);
  EXPECT_EQ(out[2].payload, "xyz");
  EXPECT_EQ(out[3].seq, 1013u);
  EXPECT_EQ(out[3].flags, FIN | ACK);
  EXPECT_EQ(stats.snapshot().gaps, 1);
}

TEST_F(AssemblerTest, LargeReleasesGoOutIn32KiBChunks) {
  std::string big(100000, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i % 251);
  client(0xfffeffff, SYN);  // the third chunk starts past the sequence wrap
  client(0xffff0000, ACK, big);
  ASSERT_EQ(out.size(), 5u);
  const size_t sizes[] = {32768, 32768, 32768, 1696};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(out[i + 1].payload.size(), sizes[i]);
    EXPECT_EQ(out[i + 1].seq, uint32_t(0xffff0000u + i * 32768));
  }
  EXPECT_EQ(sent(false), big);
  EXPECT_EQ(stats.snapshot().emittedBytes, 100000);
}

TEST_F(AssemblerTest, SequenceNumbersWrap) {
  client(0xffffffef, SYN);
  client(0xfffffff0, ACK, std::string(32, 'a'));
  client(0xfffffffc, ACK, "aaaa");  // behind across the wrap
  client(0x10, ACK, "b");
  client(0x11, FIN | ACK);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[1].seq, 0xfffffff0u);
  EXPECT_EQ(out[2].seq, 0x10u);
  EXPECT_EQ(out[3].seq, 0x11u);
  EXPECT_EQ(sent(false), std::string(32, 'a') + "b");
  EXPECT_EQ(stats.snapshot().gaps, 0);
}

TEST_F(AssemblerTest, RepeatedSynIsDroppedANewOneRestartsTheStream) {
  learnAlice();
  client(100, SYN);
  client(100, SYN);
  EXPECT_EQ(out.size(), 1u);
  client(101, ACK, "hello");  // held back
  client(700, SYN);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].seq, 101u);
  EXPECT_EQ(out[1].payload, "hello");
  EXPECT_EQ(out[2].seq, 700u);
  EXPECT_EQ(out[2].flags, SYN);
  client(701, ACK | FIN, "x");
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[3].seq, 701u);
  EXPECT_EQ(out[4].seq, 702u);
  EXPECT_EQ(stats.snapshot().gaps, 0);
}

TEST_F(AssemblerTest, IdleReleaseSendsATailThatBeginsNoPattern) {
  learnAlice();
  client(100, SYN);
  client(101, ACK, "hello world");
  as->tick(t0 + 249ms);
  EXPECT_EQ(out.size(), 1u);
  as->tick(t0 + 250ms);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].payload, "hello world");
  EXPECT_EQ(out[1].ts, t0 + 250ms);
  as->tick(t0 + 350ms);
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(AssemblerTest, NameSplitAcrossAPauseIsBlankedWhole) {
  learnAlice();
  client(100, SYN);
  client(101, ACK, "hello ali");
  as->tick(t0 + 300ms);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].payload, "hello ");
  as->tick(t0 + 400ms);  // the kept tail is neither re-sent nor released
  as->tick(t0 + 500ms);
  EXPECT_EQ(out.size(), 2u);
  client(110, ACK, "CE, bye", t0 + 600ms);
  as->tick(t0 + 900ms);
  EXPECT_EQ(sent(false), "hello *****, bye");
}

TEST_F(AssemblerTest, KeptBytesLeaveWithEveryFlush) {
  struct {
    const char* name;
    std::function<void()> end;
    Timestamp ts;  // of the packet that carries the kept bytes
  } cases[] = {
      {"FIN", [&] { client(110, FIN | ACK, "", t0 + 1s); }, t0 + 1s},
      {"RST", [&] { client(110, RST, "", t0 + 1s); }, t0 + 1s},
      {"gap", [&] { client(500, ACK, "zzz", t0 + 1s); }, t0 + 1s},
      {"new SYN", [&] { client(900, SYN, "", t0 + 1s); }, t0 + 1s},
      {"eviction", [&] { as->tick(t0 + 600s); as->tick(t0 + 601s); }, t0 + 601s},
  };
  learnAlice();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    client(100, SYN);
    client(101, ACK, "hello ali");
    as->tick(t0 + 300ms);
    ASSERT_EQ(out.size(), 2u);
    c.end();
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[2].seq, 107u);
    EXPECT_EQ(out[2].payload, "ali");
    EXPECT_EQ(out[2].ts, c.ts);
  }
}

TEST_F(AssemblerTest, IdleFlowsAreEvictedAfterMoreThan600s) {
  client(100, SYN);
  as->tick(t0 + 600s);
  EXPECT_EQ(as->flowCount(), 1u);
  as->tick(t0 + 600s + 1ns);
  EXPECT_EQ(as->flowCount(), 0u);

  // Picked up again in the middle, at its own sequence number, without an
  // invented SYN.
  out.clear();
  client(5000, ACK, "later", t0 + 700s);
  EXPECT_EQ(as->flowCount(), 1u);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seq, 5000u);
  EXPECT_EQ(out[0].payload, "later");
}

TEST_F(AssemblerTest, OnlyClientBytesOfLoginPortsWaitForTheGate) {
  for (uint16_t p : {47300, 48000, 48001}) {
    SCOPED_TRACE(p);
    port = p;
    out.clear();
    client(100, SYN);
    server(900, SYN | ACK);
    client(101, ACK, "0123456789");
    server(901, ACK, "welcome");
    EXPECT_EQ(sent(false), p == 48001 ? "0123456789" : "");
    EXPECT_EQ(sent(true), "welcome");
  }
}

TEST_F(AssemblerTest, LoginConnectionWithoutLoginIsZeroedWhenNothingIsKnown) {
  port = 48000;
  const std::string junk(100, 'j');
  client(100, SYN);
  client(101, ACK, junk);
  client(201, ACK, "more");
  server(900, ACK, "reply");
  EXPECT_EQ(sent(false), std::string(104, '\0'));
  EXPECT_EQ(sent(true), "reply");
  EXPECT_EQ(stats.snapshot().logins, (std::map<std::string, int64_t>{{"unknown, zeroed", 1}}));
}

TEST_F(AssemblerTest, RecognisedLoginIsLearnedAndBlanked) {
  port = 47300;
  const std::string login = "MSG0" + loginStruct("alice", kHash);
  client(100, SYN);
  client(101, ACK, login + " later ALICE again");
  client(101 + uint32_t(login.size()) + 18, FIN | ACK);
  EXPECT_TRUE(mask->known());
  EXPECT_EQ(sent(false), "MSG0" + std::string(12, 'H') + std::string(64, '*') + " later ***** again");
  EXPECT_EQ(stats.snapshot().logins, (std::map<std::string, int64_t>{{"recognized", 1}}));
}

TEST_F(AssemblerTest, ShortSilentLoginSettlesAtTheFirstIdleTickAfter3s) {
  struct {
    bool known;
    std::string released;
    const char* outcome;
  } cases[] = {
      {false, std::string(50, '\0'), "unknown, zeroed"},
      {true, std::string(50, 'x'), "other, masked"},
  };
  port = 48000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    if (c.known) learnAlice();
    restart();
    client(100, SYN);
    client(101, ACK, std::string(50, 'x'));
    for (auto t : {250ms, 1000ms, 2999ms}) as->tick(t0 + t);
    EXPECT_EQ(out.size(), 1u);
    as->tick(t0 + 3s);
    EXPECT_EQ(sent(false), c.released);
    EXPECT_EQ(out.back().ts, t0 + 3s);
    EXPECT_EQ(stats.snapshot().logins[c.outcome], 1);
  }
}

TEST_F(AssemblerTest, FlushSettlesAnUndecidedGateAtOnce) {
  struct {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"FIN", [&] { client(151, FIN | ACK, "", t0 + 10ms); }},
      {"RST", [&] { client(151, RST, "", t0 + 10ms); }},
      {"gap", [&] { client(300, ACK, "z", t0 + 10ms); }},
      {"new SYN", [&] { client(900, SYN, "", t0 + 10ms); }},
  };
  port = 48000;
  int64_t settled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    client(100, SYN);
    client(101, ACK, std::string(50, 'x'));
    EXPECT_EQ(out.size(), 1u);
    c.end();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[1].seq, 101u);
    EXPECT_EQ(out[1].payload, std::string(50, '\0'));
    EXPECT_EQ(stats.snapshot().logins["unknown, zeroed"], ++settled);
  }
}

TEST_F(AssemblerTest, RestartedLoginConnectionDecidesAfresh) {
  port = 48000;
  client(100, SYN);
  client(101, ACK, std::string(50, 'x'));
  client(5000, SYN);  // settles the old start as zeroed
  out.clear();
  client(5001, ACK | FIN, loginStruct("alice", kHash));
  EXPECT_EQ(sent(false), std::string(12, 'H') + std::string(64, '*'));
  EXPECT_EQ(stats.snapshot().logins,
            (std::map<std::string, int64_t>{{"recognized", 1}, {"unknown, zeroed", 1}}));
}

}  // namespace
}  // namespace companion

// The recording's privacy promise, checked end to end over the assembler,
// the login gate and the masker: randomized traffic with a fixed seed, on
// all game ports and in both directions, delivered with reordering,
// duplicates, overlaps, holes and idle pauses, carrying credentials that are
// learned from login messages or already known from mask.bin.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "core/protect.h"
#include "core/stats.h"
#include "pipeline/flow.h"
#include "pipeline/maskstore.h"
#include "pipeline/scrub.h"
#include "platform/files.h"
#include "testutil.h"

namespace companion {
namespace {

using namespace std::chrono_literals;
using addr = std::array<uint8_t, 4>;

// 0xC0 never occurs in generated payload, so the player's address can
// appear in an emitted packet only if the assembler leaks it.
constexpr addr kPlayer = {192, 168, 77, 13};
constexpr addr kServers[] = {{203, 0, 113, 9}, {198, 51, 100, 20}};

struct credential {
  std::string user, md5;
  Bytes digest;
};

struct PlannedStream {
  addr server;
  uint16_t serverPort, clientPort;
  bool fromServer;
  bool syn;          // the connection is captured from its SYN
  uint32_t base;     // sequence number of content[0]
  Bytes content;     // what the endpoint sent
  size_t clean = 0;  // a login at the start: delivered whole and in order
  std::vector<std::pair<size_t, size_t>> spans;  // credentials in content
};

struct wire {
  size_t stream;
  uint32_t seq;
  uint8_t flags;
  Bytes payload;
  bool pause;  // 300 ms of silence (with ticks) before this segment
};

class TrafficPlan {
 public:
  explicit TrafficPlan(uint32_t seed) : rng_(seed) {}

  std::vector<credential> learned, known;
  std::vector<PlannedStream> streams;
  std::vector<wire> phase1, phase2;

  void build() {
    for (int i = 0; i < 3; ++i) learned.push_back(makeCredential());
    for (int i = 0; i < 2; ++i) known.push_back(makeCredential());

    struct conn {
      uint16_t port;
      bool syn;
      int login;  // index into learned, or -1
    };
    const conn conns[] = {{47300, true, 0}, {47300, true, 1}, {48000, true, 2},  // logins
                          {48000, false, -1}, {47300, false, -1},                // picked up late
                          {48001, true, -1}, {48001, true, -1}, {48001, false, -1}, {48001, true, -1}};
    uint16_t clientPort = 50000;
    for (const conn& c : conns) {
      const addr server = kServers[rng_() % 2];
      ++clientPort;
      for (bool fromServer : {false, true}) {
        PlannedStream s{server, c.port, clientPort, fromServer, c.syn, uint32_t(rng_()), {}, 0, {}};
        // Before its own login is through, a login stream may carry only
        // what is known already: its own credential and earlier ones.
        const int allowed = c.login >= 0 && !fromServer ? c.login + 1 : int(learned.size());
        if (c.login >= 0 && !fromServer) {
          const credential& l = learned[size_t(c.login)];
          if (c.port == 47300) append(s.content, "MSG0");
          filler(s.content, 12);
          append(s.content, l.user);
          s.content.resize(s.content.size() + 32 - l.user.size(), 0);
          append(s.content, l.md5);
          s.clean = s.content.size();
        }
        while (s.content.size() < 1500 + rng_() % 3000) {
          filler(s.content, rng_() % 120);
          const credential& cr =
              rng_() % 3 == 0 ? known[rng_() % known.size()] : learned[rng_() % size_t(allowed)];
          embed(s, cr);
        }
        streams.push_back(std::move(s));
      }
    }
    for (size_t i = 0; i < streams.size(); ++i) plan(i);
  }

 private:
  std::mt19937 rng_;

  static void append(Bytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

  std::string randomCase(std::string s) {
    for (char& c : s)
      if (std::isalpha(uint8_t(c)) && rng_() % 2) c = char(c ^ 0x20);
    return s;
  }

  credential makeCredential() {
    static const char name[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-";
    credential c;
    for (size_t k = 0, n = 3 + rng_() % 10; k < n; ++k) c.user += name[rng_() % (sizeof name - 1)];
    for (int k = 0; k < 16; ++k) {
      const uint8_t b = uint8_t(rng_());
      c.digest.push_back(b);
      c.md5 += "0123456789abcdef"[b >> 4];
      c.md5 += "0123456789abcdef"[b & 15];
    }
    if (rng_() % 2) c.md5 = randomCase(c.md5);
    return c;
  }

  // Game-like bytes: words, small integers, zeros, random binary.
  void filler(Bytes& b, size_t n) {
    static const char* words[] = {" the ", "gate", " north", "ore ", "x40 ", "level", ": "};
    while (n > 0) {
      Bytes piece;
      switch (rng_() % 3) {
        case 0: append(piece, words[rng_() % 7]); break;
        case 1: for (int k = 0; k < 4; ++k) piece.push_back(uint8_t(rng_() % 8)); break;
        default:
          for (int k = 0; k < 6; ++k) {
            uint8_t v = uint8_t(rng_());
            piece.push_back(v == 0xC0 ? 0xC1 : v);
          }
      }
      piece.resize(std::min(piece.size(), n));
      b.insert(b.end(), piece.begin(), piece.end());
      n -= piece.size();
    }
  }

  void embed(PlannedStream& s, const credential& c) {
    const size_t at = s.content.size();
    switch (rng_() % 3) {
      case 0: append(s.content, randomCase(c.user)); break;
      case 1: append(s.content, randomCase(c.md5)); break;
      default: s.content.insert(s.content.end(), c.digest.begin(), c.digest.end());
    }
    s.spans.push_back({at, s.content.size()});
  }

  // Cuts a stream into segments, some of them inside credentials, and
  // delivers them with duplicates, overlaps, holes and swaps. A login at the
  // start is delivered whole and in order (duplicates and overlaps aside):
  // a login that is never seen cannot be learned.
  void plan(size_t index) {
    const PlannedStream& s = streams[index];
    std::vector<size_t> cuts = {0, s.content.size()};
    for (size_t p = 0; p < s.content.size(); p += 1 + rng_() % 160) cuts.push_back(p);
    for (auto [a, b] : s.spans)
      if (rng_() % 2) cuts.push_back(a + 1 + rng_() % (b - a - 1));
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    auto inSpan = [&](size_t p) {
      return std::any_of(s.spans.begin(), s.spans.end(), [p](auto sp) { return sp.first < p && p < sp.second; });
    };
    std::vector<wire> out;
    if (s.syn)
      phase1.push_back({index, s.base - 1, uint8_t(s.fromServer ? 0x12 : 0x02), {}, false});
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
      size_t from = cuts[k];
      const size_t to = cuts[k + 1];
      const bool login = from < s.clean;
      if (!login && rng_() % 30 == 0) continue;  // lost: a hole
      if (from > 0 && rng_() % 15 == 0) from -= std::min(from, size_t(1 + rng_() % 20));  // overlap
      wire w{index, s.base + uint32_t(from), 0x18,
             Bytes(s.content.begin() + ptrdiff_t(from), s.content.begin() + ptrdiff_t(to)),
             inSpan(cuts[k]) ? rng_() % 2 == 0 : rng_() % 25 == 0};
      if (login && w.pause && from >= 4 && rng_() % 2) w.pause = false;  // keep logins under 3 s
      (login ? phase1 : out).push_back(w);
      if (rng_() % 20 == 0) out.push_back(out.empty() ? w : out[rng_() % out.size()]);  // a resend
    }
    for (size_t k = 0; k + 1 < out.size(); ++k)
      if (rng_() % 30 == 0) std::swap(out[k], out[k + 1]);
    if (rng_() % 2) out.push_back({index, s.base + uint32_t(s.content.size()), 0x11, {}, false});
    queues_.push_back(std::move(out));
    if (index + 1 == streams.size()) interleave();
  }

  void interleave() {
    std::vector<size_t> at(queues_.size(), 0);
    for (;;) {
      std::vector<size_t> open;
      for (size_t q = 0; q < queues_.size(); ++q)
        if (at[q] < queues_[q].size()) open.push_back(q);
      if (open.empty()) return;
      const size_t q = open[rng_() % open.size()];
      phase2.push_back(queues_[q][at[q]++]);
    }
  }

  std::vector<std::vector<wire>> queues_;
};

struct emitted {
  size_t stream;
  uint32_t seq;
  Bytes payload;
};

bool contains(const Bytes& hay, const Bytes& needle) {
  return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

Bytes lowered(ByteView b) {
  Bytes out(b.begin(), b.end());
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = uint8_t(c + 0x20);
  return out;
}

// Which learned or known credential, if any, run shows in full.
std::string leakIn(const Bytes& run, const std::vector<credential>& creds) {
  const Bytes low = lowered(run);
  for (const auto& c : creds) {
    auto text = [](const std::string& s) { return lowered(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size())); };
    if (c.user.size() >= 3 && contains(low, text(c.user))) return "user " + c.user;
    if (contains(low, text(c.md5))) return "hash of " + c.user;
    if (contains(run, c.digest)) return "digest of " + c.user;
  }
  return "";
}

TEST(Privacy, NoCredentialOrPlayerAddressLeavesTheAssembler) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TrafficPlan plan(seed);
    plan.build();

    test::TempDir dir;
    const auto path = dir / "mask.bin";
    std::string list = "[";
    for (const auto& k : plan.known)
      list += (list.size() > 1 ? "," : "") + std::string(R"({"u":")") + k.user + R"(","m":")" + k.md5 + "\"}";
    list += "]";
    auto sealed = protect(ByteView(reinterpret_cast<const uint8_t*>(list.data()), list.size()));
    ASSERT_TRUE(sealed.has_value());
    ASSERT_TRUE(platform::writeFileAtomic(path, *sealed).has_value());
    auto mask = openMasker(path);
    ASSERT_TRUE(mask->known());

    Stats stats;
    std::vector<emitted> out;
    size_t addressSeen = 0, packets = 0;
    auto find = [&](const addr& server, uint16_t serverPort, uint16_t clientPort, bool fromServer) {
      for (size_t i = 0; i < plan.streams.size(); ++i) {
        const auto& s = plan.streams[i];
        if (s.server == server && s.serverPort == serverPort && s.clientPort == clientPort &&
            s.fromServer == fromServer)
          return i;
      }
      return plan.streams.size();
    };
    auto emit = [&](Timestamp, ByteView p) {
      ++packets;
      if (std::search(p.begin(), p.end(), kPlayer.begin(), kPlayer.end()) != p.end()) ++addressSeen;
      const bool fromServer = !std::equal(kClientAddr.begin(), kClientAddr.end(), p.begin() + 12);
      addr server;
      std::copy_n(p.begin() + (fromServer ? 12 : 16), 4, server.begin());
      const uint16_t sport = be16(&p[20]), dport = be16(&p[22]);
      const size_t i = fromServer ? find(server, sport, dport, true) : find(server, dport, sport, false);
      ASSERT_LT(i, plan.streams.size()) << "packet of no planned stream";
      if (p.size() > 40) out.push_back({i, be32(&p[24]), Bytes(p.begin() + 40, p.end())});
    };
    auto assembler = newAssembler(*mask, emit, stats);

    Timestamp t = Timestamp(std::chrono::seconds(1740848645));
    std::mt19937 timing(seed);
    auto deliver = [&](const wire& w) {
      if (w.pause) {
        for (int k = 0; k < 3; ++k) assembler->tick(t += 100ms);
      } else {
        t += std::chrono::milliseconds(1 + timing() % 5);
      }
      const auto& s = plan.streams[w.stream];
      Segment g;
      g.ts = t;
      g.src = s.fromServer ? s.server : kPlayer;
      g.dst = s.fromServer ? kPlayer : s.server;
      g.srcPort = s.fromServer ? s.serverPort : s.clientPort;
      g.dstPort = s.fromServer ? s.clientPort : s.serverPort;
      g.seq = w.seq;
      g.flags = w.flags;
      g.payload = w.payload;
      assembler->feed(g);
      assembler->tick(t);
    };
    for (const auto& w : plan.phase1) deliver(w);
    EXPECT_EQ(stats.snapshot().logins["recognized"], 3);
    for (const auto& w : plan.phase2) deliver(w);
    assembler->tick(t + 601s);  // evicts every flow, releasing what is left
    EXPECT_GT(plan.phase1.size() + plan.phase2.size(), 500u);

    EXPECT_EQ(addressSeen, 0u) << "of " << packets << " packets";

    // Every byte is the captured one, '*' or 0.
    size_t foreign = 0, passed = 0, total = 0;
    for (const auto& e : out) {
      const auto& s = plan.streams[e.stream];
      for (size_t k = 0; k < e.payload.size(); ++k) {
        const size_t at = size_t(e.seq + uint32_t(k) - s.base);
        ASSERT_LT(at, s.content.size());
        const uint8_t c = e.payload[k];
        if (c == s.content[at] && c != '*' && c != 0) ++passed;
        else if (c != '*' && c != 0) ++foreign;
        ++total;
      }
    }
    EXPECT_EQ(foreign, 0u);
    EXPECT_GT(passed, total / 2) << "most bytes pass unchanged";

    // No credential in one packet, nor across packets that follow each
    // other in their stream.
    std::vector<credential> all = plan.learned;
    all.insert(all.end(), plan.known.begin(), plan.known.end());
    std::map<size_t, std::pair<uint32_t, Bytes>> runs;  // stream -> (next seq, contiguous bytes)
    size_t leaks = 0;
    auto check = [&](const Bytes& run) {
      if (std::string what = leakIn(run, all); !what.empty() && leaks++ < 5) ADD_FAILURE() << "leaked " << what;
    };
    for (const auto& e : out) {
      check(e.payload);
      auto& [next, run] = runs[e.stream];
      if (run.empty() || next != e.seq) {
        check(run);
        run.clear();
      }
      run.insert(run.end(), e.payload.begin(), e.payload.end());
      next = e.seq + uint32_t(e.payload.size());
    }
    for (const auto& [stream, r] : runs) check(r.second);
    EXPECT_EQ(leaks, 0u);
  }
}

}  // namespace
}  // namespace companion

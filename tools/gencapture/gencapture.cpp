// Writes a deterministic synthetic capture of game traffic for the sample
// run, the tests and the benchmarks:
//
//   gencapture --out FILE --size-mb N [--seed S] [--linktype T]
//              [--user NAME] [--md5 HEX]
//
// The file is a classic pcap (microseconds, little-endian) of about N
// million bytes. It holds several sessions, one after the other. In each, a
// client on a 192.168.x.y address opens a connection to the login server on
// port 47300, sends "MSG0" and the login structure (12 header bytes, the
// NUL-padded 32-byte user name field, the 32-digit MD5 text, trailing
// bytes; sometimes split over two segments), reads the answer and closes
// with FIN. Then it plays on port 48001: traffic both ways in full-sized
// and small segments, with chat lines that carry the user name again, a few
// retransmissions, overlapping resends and segments missing from the
// capture. Unrelated traffic (HTTPS, DNS over UDP, ARP) is mixed in. Time
// advances by milliseconds with occasional pauses longer than 250 ms.
// The same arguments always give the same bytes.
//
// A summary line goes to standard error. Its "gaps" figure is the number of
// holes a passive reassembler meets: data segments that start beyond
// everything captured before them in their direction.

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/bytes.h"

using namespace companion;

namespace {

using Addr = std::array<uint8_t, 4>;
using Mac = std::array<uint8_t, 6>;

constexpr uint16_t kLoginPort = 47300;
constexpr uint16_t kGamePort = 48001;
constexpr size_t kMss = 1460;
constexpr uint64_t kStartMicros = 1740848400ull * 1000000;  // 2025-03-01T17:00:00Z

// splitmix64: small, fast, and the same sequence on every platform (the
// standard distributions are not).
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // Uniform enough in [lo, hi] for test traffic.
  uint32_t range(uint32_t lo, uint32_t hi) { return lo + uint32_t(next() % (uint64_t(hi) - lo + 1)); }
  bool oneIn(uint32_t n) { return next() % n == 0; }

 private:
  uint64_t s_;
};

struct Options {
  std::string out;
  double sizeMb = 0;
  uint64_t seed = 1;
  uint32_t linktype = 1;
  std::string user = "wanderer_17";
  std::string md5 = "9b1c4e0a7d3f58e26c0b4a91f3e7d2a6";
};

// One-line usage, also shown after every command-line error.
constexpr const char* kUsage =
    "usage: gencapture --out FILE --size-mb N [--seed S] [--linktype 0|1|101|108|113|228|276]\n"
    "                  [--user NAME] [--md5 HEX]\n";

bool validUser(std::string_view u) {
  if (u.empty() || u.size() > 32) return false;
  for (char c : u)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

bool validMd5(std::string_view h) {
  if (h.size() != 32) return false;
  for (char c : h)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

template <class T>
bool parseNumber(std::string_view s, T& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

// Flags take their value from the next argument or after '='.
std::optional<Options> parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (!a.starts_with("--")) {
      fmt::print(stderr, "gencapture: unexpected argument {}\n", a);
      return std::nullopt;
    }
    a.remove_prefix(2);
    std::string_view name = a, value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != a.npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      hasValue = true;
    } else if (i + 1 < argc) {
      value = argv[++i];
      hasValue = true;
    }
    if (!hasValue) {
      fmt::print(stderr, "gencapture: --{} needs a value\n", name);
      return std::nullopt;
    }
    bool ok = true;
    if (name == "out") o.out = value;
    else if (name == "size-mb") ok = parseNumber(value, o.sizeMb) && o.sizeMb > 0 && o.sizeMb < 1e6;
    else if (name == "seed") ok = parseNumber(value, o.seed);
    else if (name == "linktype") {
      ok = parseNumber(value, o.linktype);
      ok = ok && (o.linktype == 0 || o.linktype == 1 || o.linktype == 101 || o.linktype == 108 ||
                  o.linktype == 113 || o.linktype == 228 || o.linktype == 276);
    } else if (name == "user") ok = validUser(value), o.user = value;
    else if (name == "md5") ok = validMd5(value), o.md5 = value;
    else {
      fmt::print(stderr, "gencapture: unknown flag --{}\n", name);
      return std::nullopt;
    }
    if (!ok) {
      fmt::print(stderr, "gencapture: bad value for --{}: {}\n", name, value);
      return std::nullopt;
    }
  }
  if (o.out.empty() || o.sizeMb == 0) {
    fmt::print(stderr, "gencapture: --out and --size-mb are required\n");
    return std::nullopt;
  }
  return o;
}

// The Internet checksum over the concatenation of the given pieces, each
// of even length except possibly the last.
uint16_t inetChecksum(std::initializer_list<ByteView> parts) {
  uint64_t sum = 0;
  for (ByteView p : parts) {
    size_t i = 0;
    for (; i + 1 < p.size(); i += 2) sum += be16(&p[i]);
    if (i < p.size()) sum += uint32_t(p[i]) << 8;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return uint16_t(~sum);
}

struct Host {
  Addr ip;
  Mac mac;
  uint8_t ttl;
  uint16_t ipId = 0;
};

// One TCP connection seen from the wire. Index 0 is the client's
// direction, 1 the server's.
struct Conn {
  Host* host[2] = {nullptr, nullptr};
  uint16_t port[2] = {0, 0};
  uint32_t next[2] = {0, 0};  // the sequence number of each side's next new byte
  uint32_t lastSeq[2] = {0, 0};
  Bytes last[2];     // each side's latest data segment, for resends
  // What a passive observer has captured so far: the end of the highest
  // data seen in each direction. Gaps are counted against it.
  bool seen[2] = {false, false};
  uint32_t observed[2] = {0, 0};
};

constexpr int kClient = 0, kServer = 1;

class PcapWriter {
 public:
  bool open(const std::string& path, uint32_t linktype) {
    f_ = std::fopen(path.c_str(), "wb");
    if (!f_) return false;
    std::setvbuf(f_, nullptr, _IOFBF, 1 << 20);
    uint8_t h[24];
    putLe32(h, 0xa1b2c3d4);
    putLe16(h + 4, 2);
    putLe16(h + 6, 4);
    putLe32(h + 8, 0);
    putLe32(h + 12, 0);
    putLe32(h + 16, 262144);
    putLe32(h + 20, linktype);
    put(h);
    return true;
  }
  void record(uint64_t micros, ByteView frame) {
    uint8_t h[16];
    putLe32(h, uint32_t(micros / 1000000));
    putLe32(h + 4, uint32_t(micros % 1000000));
    putLe32(h + 8, uint32_t(frame.size()));
    putLe32(h + 12, uint32_t(frame.size()));
    put(h);
    put(frame);
    ++frames_;
  }
  bool close() {
    bool ok = f_ && !std::ferror(f_);
    if (f_ && std::fclose(f_) != 0) ok = false;
    f_ = nullptr;
    return ok;
  }
  uint64_t bytes() const { return bytes_; }
  uint64_t frames() const { return frames_; }

 private:
  void put(ByteView b) {
    std::fwrite(b.data(), 1, b.size(), f_);
    bytes_ += b.size();
  }
  std::FILE* f_ = nullptr;
  uint64_t bytes_ = 0, frames_ = 0;
};

class Generator {
 public:
  Generator(const Options& o, PcapWriter& w) : o_(o), w_(w), rng_(o.seed) {
    loginServer_ = {{203, 0, 113, 10}, gatewayMac_, 52};
    for (uint8_t i = 0; i < 4; ++i) gameServers_.push_back({{203, 0, 113, uint8_t(20 + i)}, gatewayMac_, 52});
    webServer_ = {{198, 51, 100, 23}, gatewayMac_, 57};
  }

  void run() {
    const uint64_t target = uint64_t(o_.sizeMb * 1e6);
    // A handful of sessions for small captures, more for large ones, so a
    // session's game connection stays in the tens of megabytes.
    const uint64_t sessions = std::clamp<uint64_t>(target / 16384, 1, 8) + target / (64 << 20);
    for (uint64_t s = 0; s < sessions; ++s) {
      const uint64_t end = w_.bytes() + (target - std::min(target, w_.bytes())) / (sessions - s);
      session(s, end);
      ++sessions_;
      if (s + 1 < sessions) wait(rng_.range(5'000'000, 30'000'000));
    }
  }

  void summary() const {
    fmt::print(stderr,
               "gencapture: wrote {}: {} bytes, {} frames, {} sessions, {} gaps, "
               "{} retransmissions, {} overlaps\n",
               o_.out, w_.bytes(), w_.frames(), sessions_, gaps_, retransmissions_, overlaps_);
  }

 private:
  void session(uint64_t index, uint64_t endBytes) {
    Host client{{192, 168, uint8_t(rng_.range(0, 255)), uint8_t(rng_.range(2, 254))}, {}, 128};
    client.mac = {0x02, 0x00, 0x00, uint8_t(index), client.ip[2], client.ip[3]};
    client.ipId = uint16_t(rng_.next());
    router_ = {{client.ip[0], client.ip[1], client.ip[2], 1}, gatewayMac_, 64};
    const uint16_t port = uint16_t(rng_.range(49152, 65000));

    Host& server = gameServers_[rng_.range(0, uint32_t(gameServers_.size() - 1))];
    Conn login = connect(client, port, loginServer_, kLoginPort, rng_.next());
    loginExchange(login, server);
    closeConn(login, kClient);
    wait(rng_.range(50'000, 300'000));

    // The first session's server starts at most 2 MB below 2^32, so its
    // sequence numbers wrap in every capture of about 16 MB or more.
    uint32_t serverIsn = index == 0 ? 0xffffffffu - rng_.range(100000, 2000000) : uint32_t(rng_.next());
    Conn game = connect(client, uint16_t(port + 1), server, kGamePort, serverIsn);
    play(game, client, endBytes);
    closeConn(game, rng_.oneIn(2) ? kClient : kServer);
  }

  // SYN, SYN-ACK, ACK. Returns the connection ready for data.
  Conn connect(Host& client, uint16_t cport, Host& server, uint16_t sport, uint32_t serverIsn) {
    Conn c;
    c.host[kClient] = &client, c.host[kServer] = &server;
    c.port[kClient] = cport, c.port[kServer] = sport;
    c.next[kClient] = uint32_t(rng_.next()), c.next[kServer] = serverIsn;
    // MSS, NOP, window scale 8, NOP, NOP, SACK permitted.
    static constexpr uint8_t synOpts[] = {2, 4, 0x05, 0xb4, 1, 3, 3, 8, 1, 1, 4, 2};
    static constexpr uint8_t synAckOpts[] = {2, 4, 0x05, 0xb4};
    segment(c, kClient, c.next[kClient], 0x02, {}, synOpts);
    c.next[kClient]++;
    wait(rng_.range(8'000, 40'000));
    segment(c, kServer, c.next[kServer], 0x12, {}, synAckOpts);
    c.next[kServer]++;
    wait(rng_.range(50, 400));
    segment(c, kClient, c.next[kClient], 0x10, {});
    wait(rng_.range(100, 2000));
    return c;
  }

  // FIN from one side, FIN-ACK from the other, final ACK.
  void closeConn(Conn& c, int first) {
    const int other = 1 - first;
    segment(c, first, c.next[first], 0x11, {});
    c.next[first]++;
    wait(rng_.range(200, 30'000));
    segment(c, other, c.next[other], 0x11, {});
    c.next[other]++;
    wait(rng_.range(50, 400));
    segment(c, first, c.next[first], 0x10, {});
  }

  // The login message, and the answer that names the game server.
  void loginExchange(Conn& c, const Host& gameServer) {
    Bytes msg = {'M', 'S', 'G', '0'};
    // The 12 bytes before the user name: length, protocol version, client
    // build, flags.
    uint8_t head[12];
    putLe32(head, uint32_t(76 + 24));
    putLe16(head + 4, 7);
    putLe16(head + 6, 2318);
    putLe32(head + 8, uint32_t(rng_.next()));
    msg.insert(msg.end(), head, head + 12);
    uint8_t name[32] = {};
    std::memcpy(name, o_.user.data(), o_.user.size());
    msg.insert(msg.end(), name, name + 32);
    msg.insert(msg.end(), o_.md5.begin(), o_.md5.end());
    const std::string_view tail("1.4.2\0de_DE\0", 12);
    msg.insert(msg.end(), tail.begin(), tail.end());
    appendNoise(msg, 12);

    // Now and then the message is split, so that its first part alone is
    // too short to be recognised.
    if (rng_.oneIn(4)) {
      const size_t cut = rng_.range(8, 60);
      send(c, kClient, ByteView(msg).first(cut), false);
      wait(rng_.range(200, 3000));
      send(c, kClient, ByteView(msg).subspan(cut), false);
    } else {
      send(c, kClient, msg, false);
    }
    wait(rng_.range(20'000, 80'000));

    Bytes answer = {'M', 'S', 'G', '1', 0, 0, 0, 0};
    appendNoise(answer, 16);  // session key
    const std::string where = fmt::format("{}.{}.{}.{}:{}", gameServer.ip[0], gameServer.ip[1],
                                          gameServer.ip[2], gameServer.ip[3], kGamePort);
    answer.insert(answer.end(), where.begin(), where.end());
    send(c, kServer, answer, false);
    wait(rng_.range(200, 2000));
    segment(c, kClient, c.next[kClient], 0x10, {});
    wait(rng_.range(1000, 20'000));
  }

  // Game traffic until the file has reached endBytes.
  void play(Conn& c, Host& client, uint64_t endBytes) {
    Bytes hello = {'M', 'S', 'G', '2'};
    appendNoise(hello, 16);
    hello.insert(hello.end(), o_.user.begin(), o_.user.end());
    send(c, kClient, hello, false);
    wait(rng_.range(1000, 30'000));

    uint32_t tick = 0;
    while (w_.bytes() < endBytes) {
      ++tick;
      if (rng_.oneIn(5)) {
        // The client: inputs, pings, now and then a chat line.
        Bytes m;
        const uint32_t n = rng_.range(1, 4);
        for (uint32_t i = 0; i < n; ++i) inputRecord(m, tick);
        if (rng_.oneIn(25)) chatRecord(m, fmt::format("{}: {}", o_.user, pick(kClientLines)));
        if (rng_.oneIn(60)) appendNoise(m, rng_.range(400, 1400));  // an inventory upload
        burst(c, kClient, m);
      } else {
        // The server: world updates, mostly full-sized trains.
        Bytes m;
        const uint32_t records = rng_.oneIn(2) ? rng_.range(1, 8) : rng_.range(60, 400);
        for (uint32_t i = 0; i < records; ++i) {
          entityRecord(m);
          if (rng_.oneIn(300)) chatRecord(m, fmt::format("[{}] {}", o_.user, pick(kServerLines)));
        }
        burst(c, kServer, m);
      }
      if (rng_.oneIn(40)) unrelated(client);
      wait(rng_.oneIn(350) ? rng_.range(260'000, 1'500'000) : rng_.range(200, 6000));
    }
  }

  // Sends a message as one or more segments of at most one MSS, with the
  // occasional resend, overlap or segment missing from the capture, and an
  // ACK from the other side now and then.
  void burst(Conn& c, int side, ByteView m) {
    for (size_t off = 0; off < m.size(); off += kMss) {
      const ByteView piece = m.subspan(off, std::min(kMss, m.size() - off));
      const bool lastPiece = off + piece.size() == m.size();
      if (!c.last[side].empty() && rng_.oneIn(400)) {
        // An old segment again: a retransmission a passive observer drops.
        segment(c, side, c.lastSeq[side], 0x18, c.last[side]);
        ++retransmissions_;
        wait(rng_.range(100, 3000));
      }
      if (!c.last[side].empty() && piece.size() < kMss && rng_.oneIn(500)) {
        // A resend that repeats the tail of the previous segment and adds
        // the new bytes: only the new ones count.
        const size_t k = rng_.range(1, uint32_t(std::min(c.last[side].size(), kMss - piece.size())));
        Bytes both(c.last[side].end() - ptrdiff_t(k), c.last[side].end());
        both.insert(both.end(), piece.begin(), piece.end());
        const uint32_t seq = c.next[side] - uint32_t(k);
        segment(c, side, seq, lastPiece ? 0x18 : 0x10, both);
        c.last[side] = std::move(both);
        c.lastSeq[side] = seq;
        c.next[side] += uint32_t(piece.size());
        ++overlaps_;
      } else {
        send(c, side, piece, rng_.oneIn(700), lastPiece ? 0x18 : 0x10);
      }
      wait(rng_.range(20, 300));
    }
    if (rng_.oneIn(3)) segment(c, 1 - side, c.next[1 - side], 0x10, {});
  }

  // The next data of one side; dropped segments advance the sequence but
  // never reach the file.
  void send(Conn& c, int side, ByteView payload, bool drop, uint8_t flags = 0x18) {
    if (!drop) segment(c, side, c.next[side], flags, payload);
    c.last[side].assign(payload.begin(), payload.end());
    c.lastSeq[side] = c.next[side];
    c.next[side] += uint32_t(payload.size());
    if (drop) c.last[side].clear();  // never resend what was not captured
  }

  // Writes one TCP segment as captured.
  void segment(Conn& c, int side, uint32_t seq, uint8_t flags, ByteView payload,
               ByteView options = {}) {
    const int other = 1 - side;
    if (flags & 0x02) {
      c.seen[side] = true;
      c.observed[side] = seq + 1;
    } else if (!payload.empty()) {
      if (!c.seen[side]) c.seen[side] = true, c.observed[side] = seq;
      const uint32_t ahead = seq - c.observed[side];
      if (ahead != 0 && ahead < 0x80000000u) ++gaps_;
      const uint32_t end = seq + uint32_t(payload.size());
      if (int32_t(end - c.observed[side]) > 0) c.observed[side] = end;
    }

    Bytes tcp(20 + options.size() + payload.size());
    putBe16(&tcp[0], c.port[side]);
    putBe16(&tcp[2], c.port[other]);
    putBe32(&tcp[4], seq);
    putBe32(&tcp[8], flags == 0x02 ? 0 : c.next[other]);
    tcp[12] = uint8_t((20 + options.size()) / 4 << 4);
    tcp[13] = flags;
    putBe16(&tcp[14], side == kClient ? 1026 : 501);  // scaled windows
    std::copy(options.begin(), options.end(), tcp.begin() + 20);
    std::copy(payload.begin(), payload.end(), tcp.begin() + 20 + ptrdiff_t(options.size()));
    ip(*c.host[side], *c.host[other], 6, tcp, side == kClient);
  }

  // Wraps a transport segment in IPv4 and then in the link layer.
  void ip(Host& from, const Host& to, uint8_t proto, Bytes& l4, bool outgoing) {
    uint8_t pseudo[12];
    std::memcpy(pseudo, from.ip.data(), 4);
    std::memcpy(pseudo + 4, to.ip.data(), 4);
    pseudo[8] = 0;
    pseudo[9] = proto;
    putBe16(pseudo + 10, uint16_t(l4.size()));
    const size_t csum = proto == 6 ? 16 : 6;
    uint16_t sum = inetChecksum({pseudo, l4});
    if (proto == 17 && sum == 0) sum = 0xffff;
    putBe16(&l4[csum], sum);

    uint8_t h[20] = {0x45, 0};
    putBe16(h + 2, uint16_t(20 + l4.size()));
    putBe16(h + 4, from.ipId++);
    putBe16(h + 6, 0x4000);  // don't fragment
    h[8] = from.ttl;
    h[9] = proto;
    std::memcpy(h + 12, from.ip.data(), 4);
    std::memcpy(h + 16, to.ip.data(), 4);
    putBe16(h + 10, inetChecksum({ByteView(h, 20)}));

    frame_.clear();
    linkHeader(0x0800, from.mac, to.mac, outgoing);
    frame_.insert(frame_.end(), h, h + 20);
    frame_.insert(frame_.end(), l4.begin(), l4.end());
    if (o_.linktype == 1 && frame_.size() < 60) frame_.resize(60, 0);  // Ethernet minimum frame
    w_.record(now_, frame_);
  }

  void linkHeader(uint16_t proto, const Mac& src, const Mac& dst, bool outgoing) {
    uint8_t h[20] = {};
    switch (o_.linktype) {
      case 0: putLe32(h, 2); frame_.insert(frame_.end(), h, h + 4); break;   // AF_INET, host order
      case 108: putBe32(h, 2); frame_.insert(frame_.end(), h, h + 4); break; // AF_INET, network order
      case 1:
        std::memcpy(h, dst.data(), 6);
        std::memcpy(h + 6, src.data(), 6);
        putBe16(h + 12, proto);
        frame_.insert(frame_.end(), h, h + 14);
        break;
      case 113:
        putBe16(h, outgoing ? 4 : 0);  // sent by us / addressed to us
        putBe16(h + 2, 1);             // ARPHRD_ETHER
        putBe16(h + 4, 6);
        std::memcpy(h + 6, src.data(), 6);
        putBe16(h + 14, proto);
        frame_.insert(frame_.end(), h, h + 16);
        break;
      case 276:
        putBe16(h, proto);
        putBe32(h + 4, 2);  // interface index
        putBe16(h + 8, 1);
        h[10] = outgoing ? 4 : 0;
        h[11] = 6;
        std::memcpy(h + 12, src.data(), 6);
        frame_.insert(frame_.end(), h, h + 20);
        break;
      default: break;  // the raw types: the frame is the IP packet
    }
  }

  // Traffic the pipeline must drop: a TLS record to a web server, a DNS
  // question and answer, an ARP request (Ethernet only).
  void unrelated(Host& client) {
    switch (rng_.range(0, 2)) {
      case 0: {
        const uint32_t n = rng_.range(40, 1200);
        Bytes tls = {0x17, 3, 3, uint8_t(n >> 8), uint8_t(n)};
        appendNoise(tls, n);
        Bytes tcp(20 + tls.size());
        std::copy(tls.begin(), tls.end(), tcp.begin() + 20);
        putBe16(&tcp[0], 51000);
        putBe16(&tcp[2], 443);
        putBe32(&tcp[4], uint32_t(rng_.next()));
        putBe32(&tcp[8], uint32_t(rng_.next()));
        tcp[12] = 0x50;
        tcp[13] = 0x18;
        putBe16(&tcp[14], 512);
        ip(client, webServer_, 6, tcp, true);
        break;
      }
      case 1: {
        static constexpr uint8_t question[] = {6, 'u', 'p', 'd', 'a', 't', 'e', 7, 'e', 'x', 'a', 'm', 'p', 'l',
                                               'e', 3, 'n', 'e', 't', 0, 0, 1, 0, 1};
        const uint16_t id = uint16_t(rng_.next());
        for (int answer = 0; answer < 2; ++answer) {
          Bytes udp(8 + 12);
          putBe16(&udp[answer ? 2 : 0], 53000);
          putBe16(&udp[answer ? 0 : 2], 53);
          putBe16(&udp[8], id);
          putBe16(&udp[10], answer ? 0x8180 : 0x0100);
          putBe16(&udp[12], 1);
          putBe16(&udp[14], answer);
          udp.insert(udp.end(), question, question + sizeof question);
          if (answer) {
            static constexpr uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4, 198, 51, 100, 40};
            udp.insert(udp.end(), rr, rr + sizeof rr);
          }
          putBe16(&udp[4], uint16_t(udp.size()));
          if (answer) ip(router_, client, 17, udp, false);
          else ip(client, router_, 17, udp, true);
          wait(rng_.range(2000, 20'000));
        }
        break;
      }
      default: {
        if (o_.linktype != 1) return;
        uint8_t arp[28] = {0, 1, 8, 0, 6, 4, 0, 1};
        std::memcpy(arp + 8, client.mac.data(), 6);
        std::memcpy(arp + 14, client.ip.data(), 4);
        std::memcpy(arp + 24, router_.ip.data(), 4);
        frame_.clear();
        linkHeader(0x0806, client.mac, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, true);
        frame_.insert(frame_.end(), arp, arp + 28);
        frame_.resize(60, 0);
        w_.record(now_, frame_);
        break;
      }
    }
  }

  // The game's messages: a type, a length, a body.
  void record(Bytes& m, uint16_t type, ByteView body) {
    uint8_t h[4];
    putLe16(h, type);
    putLe16(h + 2, uint16_t(body.size()));
    m.insert(m.end(), h, h + 4);
    m.insert(m.end(), body.begin(), body.end());
  }
  void entityRecord(Bytes& m) {
    // A small world of entities drifting about: compressible like real
    // game state, not like noise.
    auto& e = entities_[rng_.range(0, uint32_t(entities_.size() - 1))];
    for (auto& v : e.pos) v += int32_t(rng_.range(0, 64)) - 32;
    uint8_t b[18];
    putLe32(b, e.id);
    for (int i = 0; i < 3; ++i) putLe32(b + 4 + 4 * i, uint32_t(e.pos[i]));
    putLe16(b + 16, uint16_t(rng_.range(0, 12)));
    record(m, 0x0101, b);
  }
  void inputRecord(Bytes& m, uint32_t tick) {
    uint8_t b[9];
    putLe32(b, tick);
    putLe16(b + 4, uint16_t(rng_.range(0, 200) - 100));
    putLe16(b + 6, uint16_t(rng_.range(0, 200) - 100));
    b[8] = uint8_t(rng_.range(0, 3));
    record(m, 0x0301, b);
  }
  void chatRecord(Bytes& m, const std::string& line) {
    record(m, 0x0202, ByteView(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
  }
  void appendNoise(Bytes& b, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t r = rng_.next();
      for (size_t j = 0; j < 8 && i + j < n; ++j) b.push_back(uint8_t(r >> (8 * j)));
    }
  }

  static constexpr const char* kClientLines[] = {"gg", "anyone for the north gate?", "brb", "lol",
                                                 "need a healer", "wts iron ore x40"};
  static constexpr const char* kServerLines[] = {"joined the realm", "reached level 12",
                                                 "found a rare item", "left the party"};
  template <size_t N>
  const char* pick(const char* const (&lines)[N]) { return lines[rng_.range(0, N - 1)]; }

  void wait(uint64_t micros) { now_ += micros; }

  struct Entity {
    uint32_t id;
    int32_t pos[3];
  };
  std::vector<Entity> makeEntities() {
    std::vector<Entity> v(64);
    for (uint32_t i = 0; i < v.size(); ++i) v[i] = {1000 + i * 7, {int32_t(i * 512), 0, int32_t(i * 256)}};
    return v;
  }

  const Options& o_;
  PcapWriter& w_;
  Rng rng_;
  uint64_t now_ = kStartMicros;
  const Mac gatewayMac_ = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x01};
  Host loginServer_, webServer_, router_;
  std::vector<Host> gameServers_;
  std::vector<Entity> entities_ = makeEntities();
  Bytes frame_;
  uint64_t sessions_ = 0, gaps_ = 0, retransmissions_ = 0, overlaps_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  auto opts = parseArgs(argc, argv);
  if (!opts) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  PcapWriter w;
  if (!w.open(opts->out, opts->linktype)) {
    fmt::print(stderr, "gencapture: cannot create {}: {}\n", opts->out, std::strerror(errno));
    return 1;
  }
  Generator g(*opts, w);
  g.run();
  if (!w.close()) {
    fmt::print(stderr, "gencapture: writing {} failed\n", opts->out);
    return 1;
  }
  g.summary();
  return 0;
}

#include "pipeline/flow.h"

#include <algorithm>
#include <cstring>

#include "core/stats.h"

namespace companion {
namespace {

constexpr uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
constexpr uint8_t kDataFlags = 0x18;  // ACK|PSH
constexpr uint8_t kCloseKeep = 0x15;  // FIN|RST|ACK survive on a close packet
constexpr size_t kHeaders = 40;       // IPv4 + TCP, neither with options

bool isServerPort(uint16_t p) { return std::ranges::find(kServerPorts, p) != std::end(kServerPorts); }
bool isLoginPort(uint16_t p) { return std::ranges::find(kLoginPorts, p) != std::end(kLoginPorts); }

// A connection: the server's side and the client's port. The client's own
// address is not part of it; no emitted packet carries it either.
struct FlowKey {
  std::array<uint8_t, 4> server{};
  uint16_t serverPort = 0;
  uint16_t clientPort = 0;
  bool operator==(const FlowKey&) const = default;
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const {
    uint64_t x = uint64_t(be32(k.server.data())) << 32 | uint32_t(k.serverPort) << 16 | k.clientPort;
    // splitmix64's finaliser: flows of one server differ only in the client
    // port, and every bit of it must reach the bucket index.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    x ^= x >> 31;
    return size_t(x);
  }
};

// After new data a release keeps the masker's hold-back; an idle release
// keeps only a tail that could still begin a pattern; a flush keeps nothing.
enum class ReleaseMode { afterData, idle, flush };

struct stream {
  bool fromServer = false;
  bool have = false;  // next and pendSeq are meaningful
  uint32_t next = 0;
  // Invariant: holds exactly the sequence numbers [pendSeq, next) mod 2^32.
  // Only a hold-back's worth of bytes (at most holdback()) stays after a
  // release that the gate lets through, so moving the rest to the front is
  // cheap and the storage is reused.
  Bytes pending;
  uint32_t pendSeq = 0;
  Timestamp last{};
  // An idle release has run since the last data. What it kept may begin a
  // pattern and leaves, scrubbed again, with the next data or a flush;
  // until then tick passes the stream by instead of rescanning it.
  bool idleDone = false;
  std::unique_ptr<LoginGate> login;
};

struct flow {
  FlowKey key;
  stream c2s, s2c;
  Timestamp last{};
};

}  // namespace

struct Assembler::state {
  Masker& mask;
  Emitter emit;
  Stats& stats;
  std::unordered_map<FlowKey, flow, FlowKeyHash> flows;
  Bytes packet = Bytes(kHeaders + kEmitChunk);  // reused by every send

  void feed(const Segment& g);
  bool sourceIsServer(const Segment& g) const;
  void tick(Timestamp now);
  void data(const flow& f, stream& s, const Segment& g);
  void release(const flow& f, stream& s, Timestamp t, ReleaseMode mode);
  void flush(const flow& f, stream& s, Timestamp t);
  void send(const flow& f, const stream& s, Timestamp t, uint32_t seq, uint8_t flags, ByteView payload);
};

// A segment between two server ports: a player's own port can be one of
// them by chance. The destination is the server, unless the segment answers
// a connect or belongs to a connection already known with its source as the
// server; taken the other way, the answers would make a second flow that
// names the player's address as its server's.
bool Assembler::state::sourceIsServer(const Segment& g) const {
  if (g.flags & kSyn) return (g.flags & kAck) != 0;
  return flows.contains(FlowKey{g.src, g.srcPort, g.dstPort});
}

void Assembler::state::feed(const Segment& g) {
  bool fromServer;
  FlowKey key;
  if (isServerPort(g.srcPort) && (!isServerPort(g.dstPort) || sourceIsServer(g))) {
    fromServer = true;
    key = {g.src, g.srcPort, g.dstPort};
  } else if (isServerPort(g.dstPort)) {
    fromServer = false;
    key = {g.dst, g.dstPort, g.srcPort};
  } else {
    return;
  }

  auto [it, created] = flows.try_emplace(key);
  flow& f = it->second;
  if (created) {
    f.key = key;
    f.s2c.fromServer = true;
    if (isLoginPort(key.serverPort)) f.c2s.login = newLoginGate(key.serverPort, mask, stats);
  }
  f.last = g.ts;
  stream& s = fromServer ? f.s2c : f.c2s;
  stats.packet(key.serverPort, fromServer, int64_t(g.payload.size()));

  if (g.flags & kSyn) {
    if (s.have && s.next == g.seq + 1u && s.pending.empty()) return;  // repeated SYN
    flush(f, s, g.ts);
    s.have = true;
    s.next = s.pendSeq = g.seq + 1u;
    s.idleDone = false;
    if (s.login) s.login->reset();
    // A SYN's payload and any FIN or RST bit on it are not processed.
    send(f, s, g.ts, g.seq, g.flags, {});
    return;
  }
  if (!g.payload.empty()) data(f, s, g);
  if (g.flags & (kFin | kRst)) {
    if (s.login) s.login->close();
    flush(f, s, g.ts);
    const uint32_t seq = s.have ? s.next : g.seq + uint32_t(g.payload.size());
    send(f, s, g.ts, seq, g.flags & kCloseKeep, {});
  }
}

void Assembler::state::data(const flow& f, stream& s, const Segment& g) {
  if (!s.have) {  // picked up in the middle of the connection
    s.have = true;
    s.next = s.pendSeq = g.seq;
  }
  ByteView take(g.payload);
  const uint32_t ahead = g.seq - s.next;
  if (ahead >= 0x80000000u) {
    const uint32_t behind = s.next - g.seq;
    if (take.size() <= behind) return;  // pure retransmission
    take = take.subspan(behind);
  } else if (ahead != 0) {
    // A hole: never waited for; whatever fills it later arrives behind.
    stats.gap();
    flush(f, s, g.ts);
    s.pendSeq = g.seq;
  }
  s.next = g.seq + uint32_t(g.payload.size());
  s.pending.insert(s.pending.end(), take.begin(), take.end());
  s.last = g.ts;
  s.idleDone = false;
  release(f, s, g.ts, ReleaseMode::afterData);
}

void Assembler::state::release(const flow& f, stream& s, Timestamp t, ReleaseMode mode) {
  if (s.login) {
    // An idle release counts as final for the gate, so that its 3 s settle
    // can end a silent login connection.
    if (!s.login->decide(s.pending, mode != ReleaseMode::afterData, t)) return;
    s.login->apply(s.pending);
  }
  // Always over the whole of pending: bytes held back last time are looked
  // at again with the context that has arrived since.
  mask.apply(s.pending);
  size_t n = s.pending.size();
  switch (mode) {
    case ReleaseMode::afterData:
      n -= std::min(n, mask.holdback());
      break;
    case ReleaseMode::idle:
      n -= std::min(n, mask.pendingPrefix(s.pending));
      s.idleDone = true;
      break;
    case ReleaseMode::flush:
      break;
  }
  if (n == 0) return;
  const ByteView out(s.pending.data(), n);
  for (size_t i = 0; i < n; i += kEmitChunk)
    send(f, s, t, s.pendSeq + uint32_t(i), kDataFlags, out.subspan(i, std::min(kEmitChunk, n - i)));
  s.pendSeq += uint32_t(n);
  s.pending.erase(s.pending.begin(), s.pending.begin() + ptrdiff_t(n));
}

void Assembler::state::flush(const flow& f, stream& s, Timestamp t) {
  if (s.pending.empty()) return;
  // An undecided gate must settle now: a flush leaves nothing pending.
  if (s.login && s.login->state == LoginGate::undecided) s.login->close();
  release(f, s, t, ReleaseMode::flush);
}

void Assembler::state::send(const flow& f, const stream& s, Timestamp t, uint32_t seq, uint8_t flags,
                            ByteView payload) {
  uint8_t* p = packet.data();
  const size_t len = kHeaders + payload.size();
  const auto& server = f.key.server;
  p[0] = 0x45;
  p[1] = 0;
  putBe16(p + 2, uint16_t(len));
  putBe16(p + 4, 0);
  putBe16(p + 6, 0);
  p[8] = 64;
  p[9] = 6;
  putBe16(p + 10, 0);
  std::memcpy(p + 12, s.fromServer ? server.data() : kClientAddr.data(), 4);
  std::memcpy(p + 16, s.fromServer ? kClientAddr.data() : server.data(), 4);
  putBe16(p + 10, ipChecksum(ByteView(p, 20)));
  putBe16(p + 20, s.fromServer ? f.key.serverPort : f.key.clientPort);
  putBe16(p + 22, s.fromServer ? f.key.clientPort : f.key.serverPort);
  putBe32(p + 24, seq);
  putBe32(p + 28, 0);
  p[32] = 0x50;
  p[33] = flags;
  putBe16(p + 34, 0xffff);
  putBe16(p + 36, 0);  // the TCP checksum is not computed
  putBe16(p + 38, 0);
  if (!payload.empty()) std::memcpy(p + kHeaders, payload.data(), payload.size());
  stats.emitted(int64_t(payload.size()));
  emit(t, ByteView(p, len));
}

void Assembler::state::tick(Timestamp now) {
  for (auto it = flows.begin(); it != flows.end();) {
    flow& f = it->second;
    for (stream* s : {&f.c2s, &f.s2c})
      if (!s->pending.empty() && !s->idleDone && now - s->last >= kReleaseDelay)
        release(f, *s, now, ReleaseMode::idle);
    if (now - f.last > kIdleEviction) {
      flush(f, f.c2s, now);
      flush(f, f.s2c, now);
      it = flows.erase(it);
    } else {
      ++it;
    }
  }
}

uint16_t ipChecksum(ByteView header) {
  uint32_t sum = 0;
  size_t i = 0;
  for (; i + 1 < header.size(); i += 2) sum += be16(&header[i]);
  if (i < header.size()) sum += uint32_t(header[i]) << 8;
  while (sum > 0xffff) sum = (sum >> 16) + (sum & 0xffff);
  return uint16_t(~sum);
}

Assembler::Assembler(Masker& mask, Emitter emit, Stats& stats)
    : st_(std::make_unique<state>(state{mask, std::move(emit), stats, {}})) {}
Assembler::~Assembler() = default;
void Assembler::feed(const Segment& g) { st_->feed(g); }
void Assembler::tick(Timestamp now) { st_->tick(now); }
size_t Assembler::flowCount() const { return st_->flows.size(); }

std::unique_ptr<Assembler> newAssembler(Masker& mask, Emitter emit, Stats& stats) {
  return std::make_unique<Assembler>(mask, std::move(emit), stats);
}

}  // namespace companion

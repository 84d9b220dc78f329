// Drives the offline pipeline without threads: the input is read as a pcap
// file (plain or gzip), every record is decoded, and the segments are fed to
// an assembler whose masker already knows two credentials, with ticks in
// packet time as the offline recorder gives them and a final evicting tick.
//
// Beyond the sanitizers, every emitted packet is checked against the
// synthetic packet format, and no payload may contain a known credential.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "core/stats.h"
#include "pipeline/flow.h"
#include "pipeline/pcapfile.h"
#include "pipeline/recorder.h"
#include "pipeline/scrub.h"
#include "util/log.h"

using namespace companion;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUsers[] = {"wanderer_17", "Kestrel"};
constexpr std::string_view kHashes[] = {"9b1c4e0a7d3f58e26c0b4a91f3e7d2a6",
                                        "00FF00FF00FF00FF00FF00FF00FF00FF"};

class NullLog : public LogSink {
 public:
  void write(std::string_view) override {}
};

bool contains(ByteView hay, std::string_view needle) {
  const auto* n = reinterpret_cast<const uint8_t*>(needle.data());
  return std::search(hay.begin(), hay.end(), n, n + needle.size()) != hay.end();
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "emitted packet: %s\n", what);
    std::abort();
  }
}

void checkPacket(ByteView p) {
  check(p.size() >= 40 && p.size() <= 40 + kEmitChunk, "length out of range");
  check(p[0] == 0x45 && p[9] == 6, "not IPv4/TCP with a 20-byte header");
  check(be16(&p[2]) == p.size(), "total length differs from the packet");
  uint8_t h[20];
  std::memcpy(h, p.data(), 20);
  h[10] = h[11] = 0;
  check(be16(&p[10]) == ipChecksum(ByteView(h, 20)), "bad header checksum");
  const bool c2s = std::memcmp(&p[12], kClientAddr.data(), 4) == 0;
  const bool s2c = std::memcmp(&p[16], kClientAddr.data(), 4) == 0;
  check(c2s || s2c, "client address not replaced");
  check(be32(&p[28]) == 0 && p[32] == 0x50 && be16(&p[34]) == 0xffff && be16(&p[36]) == 0,
        "TCP header fields");
  const ByteView payload = p.subspan(40);
  check(payload.empty() || p[33] == 0x18, "data packet without ACK|PSH");
  for (auto u : kUsers) check(!contains(payload, u), "known user name leaked");
  for (auto m : kHashes) check(!contains(payload, m), "known hash leaked");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  swapLogSink(std::make_shared<NullLog>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Unbounded, so that reading all records first cannot block.
  Channel<Frame> queue(std::numeric_limits<size_t>::max());
  MemoryReader in(ByteView(data, size));
  (void)readPcap(in, queue, false);
  queue.close();

  Stats stats([] { return Timestamp{}; });
  auto mask = newMasker();
  for (size_t i = 0; i < std::size(kUsers); ++i) mask->learn(kUsers[i], kHashes[i]);
  auto assembler = newAssembler(*mask, [](Timestamp, ByteView p) { checkPacket(p); }, stats);

  std::optional<Timestamp> lastTick;
  Timestamp latest{};
  Frame f;
  while (queue.receive(f) == RecvStatus::value) {
    auto g = parsePacket(f.ts, f.linktype, f.data);
    if (!g) continue;
    if (lastTick && g->ts - *lastTick >= 100ms) assembler->tick(g->ts);
    if (!lastTick || g->ts - *lastTick >= 100ms) lastTick = g->ts;
    latest = std::max(latest, g->ts);
    assembler->feed(*g);
  }
  assembler->tick(latest + 601s);
  if (assembler->flowCount() != 0) {
    std::fprintf(stderr, "%zu flows survived the final tick\n", assembler->flowCount());
    std::abort();
  }
  return 0;
}

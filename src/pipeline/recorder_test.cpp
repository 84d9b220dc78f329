#include "pipeline/recorder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "core/stats.h"
#include "pipeline/scrub.h"
#include "testutil.h"


namespace companion {
namespace {

using namespace std::chrono_literals;

const Timestamp kT0 = Timestamp(1700000000s);

Bytes inflateAll(ByteView z) {
  Bytes out;
  z_stream zs{};
  inflateInit(&zs);
  zs.next_in = const_cast<uint8_t*>(z.data());
  zs.avail_in = uInt(z.size());
  uint8_t chunk[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - zs.avail_out));
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END) << "not one complete zlib stream";
  EXPECT_EQ(zs.avail_in, 0u) << "bytes after the zlib stream";
  return out;
}

// gzip members of data, split into parts pieces.

struct rec {
  uint32_t sec, usec;
  Bytes packet;
};

// Splits decompressed block content into records; fails on a partial one.
std::vector<rec> records(ByteView b) {
  std::vector<rec> out;
  size_t i = 0;
  while (i < b.size()) {
    if (b.size() - i < 16) {
      ADD_FAILURE() << "partial record header at " << i;
      break;
    }
    const uint32_t len = le32(&b[i + 8]);
    EXPECT_EQ(le32(&b[i + 12]), len) << "original length differs";
    if (b.size() - i - 16 < len) {
      ADD_FAILURE() << "partial record at " << i;
      break;
    }
    out.push_back({le32(&b[i]), le32(&b[i + 4]), Bytes(&b[i + 16], &b[i + 16] + len)});
    i += 16 + len;
  }
  return out;
}

TEST(AppendRecord, WritesALittleEndianMicrosecondHeaderAndThePacket) {
  struct Case {
    Timestamp ts;
    uint32_t sec, usec;
  };
  const Case cases[] = {
      {Timestamp(1s + 999999900ns), 1, 999999},  // truncated, never rounded up
      {Timestamp(1700000000s + 123456789ns), 1700000000, 123456},
      {Timestamp(0s), 0, 0},
      {Timestamp(4294967296s + 5s + 1000ns), 5, 1},  // seconds keep their low 32 bits
  };
  for (const auto& c : cases) {
    Bytes buf = {0xee};  // appends, keeping what is there
    const Bytes packet = {0x45, 1, 2, 3, 4};
    appendRecord(buf, c.ts, packet);
    ASSERT_EQ(buf.size(), 1 + 16 + packet.size());
    const auto r = records(ByteView(buf).subspan(1));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].sec, c.sec);
    EXPECT_EQ(r[0].usec, c.usec);
    EXPECT_EQ(r[0].packet, packet);
  }
}

TEST(CompressBlock, IsOneLevel1ZlibStreamOfTheRecords) {
  Bytes recs;
  for (int i = 0; i < 300; i++) appendRecord(recs, kT0 + i * 1ms, Bytes(40 + size_t(i), uint8_t(i)));
  const Bytes block = compressBlock(recs);
  ASSERT_GE(block.size(), 2u);
  EXPECT_EQ(block[0], 0x78);
  EXPECT_EQ(block[1], 0x01);
  EXPECT_EQ(inflateAll(block), recs);
  EXPECT_LT(block.size(), recs.size());
}

TEST(OfflineTicker, TicksOncePacketTimeAdvancesBy100ms) {
  struct Step {
    std::chrono::milliseconds at;
    bool ticks;
  };
  // The first packet only sets the time; ticks come at >= 100 ms past the
  // last tick time, not past the previous packet.
  const Step steps[] = {
      {0ms, false}, {50ms, false}, {99ms, false}, {100ms, true}, {150ms, false},
      {199ms, false}, {200ms, true}, {450ms, true}, {400ms, false}, {549ms, false},
      {550ms, true},
  };
  OfflineTicker t;
  for (const auto& s : steps) EXPECT_EQ(t.tickBefore(kT0 + s.at), s.ticks) << s.at.count() << " ms";
}

// ---- the recorder ----

constexpr std::array<uint8_t, 4> kServer = {203, 0, 113, 9};
constexpr std::array<uint8_t, 4> kPlayer = {192, 168, 1, 5};

// A raw IPv4/TCP frame (link type 101) of the game connection
// 192.168.1.5:50000 <-> 203.0.113.9:48001.
Frame tcpFrame(Timestamp ts, bool fromServer, uint32_t seq, uint8_t flags, Bytes payload) {
  Frame f{ts, 101, Bytes(40, 0)};
  uint8_t* p = f.data.data();
  p[0] = 0x45;
  putBe16(p + 2, uint16_t(40 + payload.size()));
  p[8] = 64;
  p[9] = 6;
  std::copy_n((fromServer ? kServer : kPlayer).begin(), 4, p + 12);
  std::copy_n((fromServer ? kPlayer : kServer).begin(), 4, p + 16);
  putBe16(p + 20, fromServer ? 48001 : 50000);
  putBe16(p + 22, fromServer ? 50000 : 48001);
  putBe32(p + 24, seq);
  p[32] = 0x50;
  p[33] = flags;
  f.data.insert(f.data.end(), payload.begin(), payload.end());
  return f;
}

// A recorder on its own thread whose blocks are collected.
class RecorderRun {
 public:
  RecorderRun(bool offline, const std::atomic<bool>* paused = nullptr, WallClock clock = wallNow)
      : mask_(newMasker()),
        rec_(*mask_, stats_, [this](ByteView b) { collect(b); }, paused, std::move(clock)) {
    rec_.offline = offline;
  }
  ~RecorderRun() { finish(); }

  Masker& mask() { return *mask_; }
  Stats& stats() { return stats_; }
  void start() { thread_ = std::thread([this] { rec_.run(); }); }
  void send(Frame f) { ASSERT_TRUE(rec_.in().send(std::move(f))); }
  // Closes the queue and waits for run to return.
  void finish() {
    rec_.in().close();
    if (thread_.joinable()) thread_.join();
  }
  // Waits (a generous while) until at least n blocks have arrived.
  bool waitForBlocks(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return blocks_.size() >= n; });
  }
  std::vector<Bytes> blocks() {
    std::lock_guard lk(mu_);
    return blocks_;
  }
  // Every record of every block, in order.
  std::vector<rec> allRecords() {
    std::vector<rec> out;
    for (const auto& b : blocks()) {
      auto r = records(inflateAll(b));
      out.insert(out.end(), r.begin(), r.end());
    }
    return out;
  }

 private:
  void collect(ByteView b) {
    {
      std::lock_guard lk(mu_);
      blocks_.emplace_back(b.begin(), b.end());
    }
    cv_.notify_all();
  }

  Stats stats_;
  std::unique_ptr<Masker> mask_;
  Recorder rec_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> blocks_;  // guarded by mu_
};

Timestamp recordTime(const rec& r) {
  return Timestamp(std::chrono::seconds(r.sec) + std::chrono::microseconds(r.usec));
}

// Both runs cut once more than 1 MiB of records are buffered: a live run fed
// faster than its 200 ms ticks still makes no block larger than that and
// one record. Offline only the last block is smaller.
TEST(Recorder, CutsBlocksOfJustOver1MiBOfWholeRecords) {
  for (bool offline : {true, false}) {
    SCOPED_TRACE(offline ? "offline" : "live");
    RecorderRun run(offline, nullptr, [] { return kT0 + 1s; });
    run.start();
    constexpr size_t kSegments = 120, kSize = 30000;  // 3.6 MB of payload
    Bytes sent;
    for (size_t i = 0; i < kSegments; i++) {
      Bytes payload(kSize);
      for (size_t j = 0; j < kSize; j++) payload[j] = uint8_t(i * 7 + j * 13);
      sent.insert(sent.end(), payload.begin(), payload.end());
      run.send(tcpFrame(kT0 + i * 1ms, true, uint32_t(1000 + i * kSize), 0x18, payload));
    }
    run.finish();

    const auto blocks = run.blocks();
    ASSERT_GE(blocks.size(), 3u);
    Bytes got;
    uint32_t seq = 1000;
    size_t n = 0;
    for (size_t b = 0; b < blocks.size(); b++) {
      EXPECT_EQ(blocks[b][0], 0x78);
      EXPECT_EQ(blocks[b][1], 0x01);
      const Bytes content = inflateAll(blocks[b]);
      if (offline && b + 1 < blocks.size()) {
        EXPECT_GT(content.size(), kCutSize) << "block " << b;
      }
      EXPECT_LE(content.size(), kCutSize + 16 + 40 + kSize) << "block " << b;
      for (const auto& r : records(content)) {
        ASSERT_GT(r.packet.size(), 40u);
        EXPECT_EQ(recordTime(r), kT0 + n * 1ms) << "record " << n;
        EXPECT_TRUE(std::equal(kServer.begin(), kServer.end(), &r.packet[12]));
        EXPECT_TRUE(std::equal(kClientAddr.begin(), kClientAddr.end(), &r.packet[16]));
        EXPECT_EQ(be32(&r.packet[24]), seq);
        seq += uint32_t(r.packet.size() - 40);
        got.insert(got.end(), r.packet.begin() + 40, r.packet.end());
        n++;
      }
    }
    EXPECT_EQ(n, kSegments);
    EXPECT_EQ(got, sent);
  }
}

TEST(Recorder, OfflineTimeFollowsThePacketsAndEndsAfterTheClock) {
  const Timestamp now = Timestamp(1900000000s);
  RecorderRun run(true, nullptr, [&] { return now; });
  // A known secret makes the assembler hold back its length - 1 bytes
  // after data, which only a tick (250 ms idle) or the end releases.
  run.mask().learn("wanderer_17", "9b1c4e0a7d3f58e26c0b4a91f3e7d2a6");
  const size_t hold = run.mask().holdback();
  ASSERT_GT(hold, 0u);
  run.start();
  run.send(tcpFrame(kT0, true, 1, 0x18, Bytes(100, 'x')));
  // Client acknowledgements carry packet time forward and emit nothing.
  // Ticks fall at +100 and +200 ms, then at +300 ms, the first 250 ms past
  // the data, just before the next data segment is fed.
  for (auto at : {50ms, 100ms, 200ms, 260ms, 299ms})
    run.send(tcpFrame(kT0 + at, false, 1, 0x10, {}));
  run.send(tcpFrame(kT0 + 300ms, true, 101, 0x18, Bytes(50, 'y')));
  run.finish();

  struct want {
    Timestamp ts;
    size_t payload;
  };
  const want wants[] = {
      {kT0, 100 - hold},         // fed
      {kT0 + 300ms, hold},       // the tick's release of the held bytes
      {kT0 + 300ms, 50 - hold},  // then the new data
      {now + kFinalTickAhead, hold},
  };
  const auto r = run.allRecords();
  ASSERT_EQ(r.size(), std::size(wants));
  for (size_t i = 0; i < r.size(); i++) {
    EXPECT_EQ(recordTime(r[i]), wants[i].ts) << "record " << i;
    EXPECT_EQ(r[i].packet.size(), 40 + wants[i].payload) << "record " << i;
  }
}

TEST(Recorder, LiveCutsWhileRunningAndNeverAnEmptyBlock) {
  RecorderRun run(false);
  run.start();
  Frame ipv6 = tcpFrame(kT0, true, 1, 0x18, Bytes(10, 'a'));
  ipv6.data[0] = 0x65;
  run.send(ipv6);
  Frame otherPorts = tcpFrame(kT0, true, 1, 0x18, Bytes(10, 'b'));
  putBe16(&otherPorts.data[20], 443);
  run.send(otherPorts);
  Frame ethernet = tcpFrame(kT0, true, 1, 0x18, Bytes(10, 'c'));
  ethernet.linktype = 1;  // these bytes are no Ethernet frame
  run.send(ethernet);
  for (uint32_t i = 0; i < 3; i++) run.send(tcpFrame(kT0 + i * 1ms, true, 1 + i * 10, 0x18, Bytes(10, 'd')));

  // The queue stays open: only the ticker can have cut this block.
  ASSERT_TRUE(run.waitForBlocks(1));
  const auto r = run.allRecords();
  ASSERT_EQ(r.size(), 3u);
  for (const auto& x : r) EXPECT_EQ(Bytes(x.packet.begin() + 40, x.packet.end()), Bytes(10, 'd'));
  const size_t before = run.blocks().size();
  run.finish();
  EXPECT_EQ(run.blocks().size(), before) << "a block without records";
}

TEST(Recorder, PausedDropsFramesUncounted) {
  std::atomic<bool> paused{true};
  RecorderRun run(false, &paused);
  run.start();
  for (uint32_t i = 0; i < 3; i++) run.send(tcpFrame(kT0, true, 1 + i * 10, 0x18, Bytes(10, 'p')));
  run.finish();
  EXPECT_TRUE(run.blocks().empty());
  EXPECT_TRUE(run.stats().snapshot().packets.empty());
}

}  // namespace
}  // namespace companion

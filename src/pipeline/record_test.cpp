#include "pipeline/record.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "app/log.h"
#include "app/stats.h"
#include "pipeline/scrub.h"
#include "platform/io.h"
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
Bytes gzipped(ByteView data, int parts = 1) {
  Bytes out;
  for (int i = 0; i < parts; i++) {
    const size_t from = data.size() * size_t(i) / size_t(parts);
    const size_t to = data.size() * size_t(i + 1) / size_t(parts);
    z_stream zs{};
    deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    Bytes member(deflateBound(&zs, uLong(to - from)));
    zs.next_in = const_cast<uint8_t*>(data.data() + from);
    zs.avail_in = uInt(to - from);
    zs.next_out = member.data();
    zs.avail_out = uInt(member.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    member.resize(zs.total_out);
    deflateEnd(&zs);
    out.insert(out.end(), member.begin(), member.end());
  }
  return out;
}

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
  offlineTicker t;
  for (const auto& s : steps) EXPECT_EQ(t.tickBefore(kT0 + s.at), s.ticks) << s.at.count() << " ms";
}

// ---- the recorder ----

constexpr std::array<uint8_t, 4> kServer = {203, 0, 113, 9};
constexpr std::array<uint8_t, 4> kPlayer = {192, 168, 1, 5};

// A raw IPv4/TCP frame (link type 101) of the game connection
// 192.168.1.5:50000 <-> 203.0.113.9:48001.
frame tcpFrame(Timestamp ts, bool fromServer, uint32_t seq, uint8_t flags, Bytes payload) {
  frame f{ts, 101, Bytes(40, 0)};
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
class recorderRun {
 public:
  recorderRun(bool offline, const std::atomic<bool>* paused = nullptr, WallClock clock = wallNow)
      : mask_(Masker::NewMasker({})),
        rec_(*mask_, stats_, [this](Bytes b) { collect(std::move(b)); }, paused, std::move(clock)) {
    rec_.Offline = offline;
  }
  ~recorderRun() { finish(); }

  Masker& mask() { return *mask_; }
  Stats& stats() { return stats_; }
  void start() { thread_ = std::thread([this] { rec_.Run(); }); }
  void send(frame f) { ASSERT_TRUE(rec_.in().send(std::move(f))); }
  // Closes the queue and waits for Run to return.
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
  void collect(Bytes b) {
    {
      std::lock_guard lk(mu_);
      blocks_.push_back(std::move(b));
    }
    cv_.notify_all();
  }

  Stats stats_;
  std::unique_ptr<Masker> mask_;
  Companion rec_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> blocks_;  // guarded by mu_
};

Timestamp recordTime(const rec& r) {
  return Timestamp(std::chrono::seconds(r.sec) + std::chrono::microseconds(r.usec));
}

TEST(Companion, OfflineCutsBlocksOfJustOver1MiBOfWholeRecords) {
  recorderRun run(true);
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
    if (b + 1 < blocks.size()) {
      EXPECT_GT(content.size(), kOfflineCut) << "block " << b;
      EXPECT_LE(content.size(), kOfflineCut + 16 + 40 + kSize) << "block " << b;
    }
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

TEST(Companion, OfflineTimeFollowsThePacketsAndEndsAfterTheClock) {
  const Timestamp now = Timestamp(1900000000s);
  recorderRun run(true, nullptr, [&] { return now; });
  // A known secret makes the assembler hold back its length - 1 bytes
  // after data, which only a tick (250 ms idle) or the end releases.
  run.mask().Learn("wanderer_17", "9b1c4e0a7d3f58e26c0b4a91f3e7d2a6");
  const size_t hold = run.mask().Holdback();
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

TEST(Companion, LiveCutsWhileRunningAndNeverAnEmptyBlock) {
  recorderRun run(false);
  run.start();
  frame ipv6 = tcpFrame(kT0, true, 1, 0x18, Bytes(10, 'a'));
  ipv6.data[0] = 0x65;
  run.send(ipv6);
  frame otherPorts = tcpFrame(kT0, true, 1, 0x18, Bytes(10, 'b'));
  putBe16(&otherPorts.data[20], 443);
  run.send(otherPorts);
  frame ethernet = tcpFrame(kT0, true, 1, 0x18, Bytes(10, 'c'));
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

TEST(Companion, PausedDropsFramesUncounted) {
  std::atomic<bool> paused{true};
  recorderRun run(false, &paused);
  run.start();
  for (uint32_t i = 0; i < 3; i++) run.send(tcpFrame(kT0, true, 1 + i * 10, 0x18, Bytes(10, 'p')));
  run.finish();
  EXPECT_TRUE(run.blocks().empty());
  EXPECT_TRUE(run.stats().Snapshot().packets.empty());
}

// ---- the pcap file sink ----

TEST(PcapFileSink, WritesTheHeaderThenEachBlockDecompressed) {
  test::TempDir dir;
  const std::string path = (dir / "out.pcap").string();
  test::writeFile(path, Bytes(100, 0xff));  // truncated, not appended to

  Bytes a, b;
  appendRecord(a, kT0, Bytes(60, 0xaa));
  appendRecord(b, kT0 + 1s, Bytes(44, 0xbb));
  appendRecord(b, kT0 + 2s, Bytes(52, 0xcc));

  auto out = pcapFileSink(path);
  ASSERT_TRUE(out) << out.error().text;
  out->sink(compressBlock(a));
  out->sink(compressBlock(b));
  out->close();
  EXPECT_FALSE(out->writeError());

  const Bytes header = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                        0,    0,    0,    0,    0, 0, 4, 0, 101, 0, 0, 0};
  Bytes want = header;
  want.insert(want.end(), a.begin(), a.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(test::readFile(path), want);
}

TEST(PcapFileSink, DamagedBlocksAreNotReported) {
  test::TempDir dir;
  auto out = pcapFileSink((dir / "out.pcap").string());
  ASSERT_TRUE(out);
  Bytes recs;
  appendRecord(recs, kT0, Bytes(1000, 0x11));
  Bytes block = compressBlock(recs);
  block.resize(block.size() / 2);
  out->sink(block);
  out->sink(Bytes{1, 2, 3});
  out->sink(Bytes{});
  out->close();
  EXPECT_FALSE(out->writeError());
  EXPECT_GE(test::readFile(dir / "out.pcap").size(), 24u);
}

TEST(PcapFileSink, ReportsCreateAndWriteFailures) {
  test::TempDir dir;
  const std::string missing = (dir / "no-such-dir" / "out.pcap").string();
  auto bad = pcapFileSink(missing);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find(missing), std::string::npos) << bad.error().text;

  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  auto full = pcapFileSink("/dev/full");
  ASSERT_TRUE(full) << full.error().text;
  Bytes recs;
  appendRecord(recs, kT0, Bytes(1000, 0x11));
  full->sink(compressBlock(recs));
  full->close();
  const auto err = full->writeError();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text.rfind("write /dev/full: ", 0), 0u) << err->text;
}

// ---- reading pcap files ----

struct pcapRecord {
  uint32_t sec, frac;
  Bytes data;
  int64_t origlen = -1;  // -1: the captured length
  int64_t caplen = -1;   // -1: the data's length
};

struct pcapFile {
  bool bigEndian = false;
  bool nanos = false;
  uint16_t major = 2, minor = 4;
  uint32_t snaplen = 65535;
  uint32_t linktype = 1;
  std::vector<pcapRecord> recs;

  Bytes bytes() const {
    Bytes b;
    auto u32 = [&](uint32_t v) {
      uint8_t p[4];
      bigEndian ? putBe32(p, v) : putLe32(p, v);
      b.insert(b.end(), p, p + 4);
    };
    auto u16 = [&](uint16_t v) {
      uint8_t p[2];
      bigEndian ? putBe16(p, v) : putLe16(p, v);
      b.insert(b.end(), p, p + 2);
    };
    u32(nanos ? 0xa1b23c4d : 0xa1b2c3d4);
    u16(major);
    u16(minor);
    u32(0);
    u32(0);
    u32(snaplen);
    u32(linktype);
    for (const auto& r : recs) {
      u32(r.sec);
      u32(r.frac);
      u32(uint32_t(r.caplen < 0 ? r.data.size() : size_t(r.caplen)));
      u32(uint32_t(r.origlen < 0 ? r.data.size() : size_t(r.origlen)));
      b.insert(b.end(), r.data.begin(), r.data.end());
    }
    return b;
  }
};

struct readResult {
  Status status;
  std::vector<frame> frames;
};

readResult readAll(ByteReader& in, bool realtime = false, const WallClock& clock = wallNow) {
  Channel<frame> q(std::numeric_limits<size_t>::max());
  readResult r{readPcap(in, q, realtime, clock), {}};
  q.close();
  frame f;
  while (q.receive(f) == RecvStatus::value) r.frames.push_back(std::move(f));
  return r;
}

readResult readBytes(Bytes b, size_t piece = SIZE_MAX) {
  memoryReader in(b, piece);
  return readAll(in);
}

const pcapFile kSample = {
    .linktype = 113,
    .recs = {{1700000000, 5, Bytes(60, 0x01)},
             {1700000001, 999999, Bytes(1, 0x02), 1500},
             {1700000002, 0, {}},
             {1700000003, 250000, Bytes(3000, 0x04)}},
};

void expectSampleFrames(const readResult& r, bool nanos) {
  ASSERT_TRUE(r.status) << r.status.error().text;
  ASSERT_EQ(r.frames.size(), kSample.recs.size());
  for (size_t i = 0; i < r.frames.size(); i++) {
    const auto& rec = kSample.recs[i];
    const auto frac = nanos ? std::chrono::nanoseconds(rec.frac) : std::chrono::nanoseconds(rec.frac * 1000ll);
    EXPECT_EQ(r.frames[i].ts, Timestamp(std::chrono::seconds(rec.sec) + frac)) << i;
    EXPECT_EQ(r.frames[i].linktype, 113u);
    EXPECT_EQ(r.frames[i].data, rec.data) << i;
  }
}

TEST(ReadPcap, AcceptsBothTimeUnitsAndByteOrdersInAnyReadSizes) {
  for (bool big : {false, true}) {
    for (bool nanos : {false, true}) {
      for (size_t piece : {size_t(1), size_t(7), SIZE_MAX}) {
        SCOPED_TRACE(testing::Message() << "big-endian " << big << " nanos " << nanos << " piece " << piece);
        pcapFile f = kSample;
        f.bigEndian = big;
        f.nanos = nanos;
        expectSampleFrames(readBytes(f.bytes(), piece), nanos);
      }
    }
  }
}

TEST(ReadPcap, ReadsGzipCompressedFiles) {
  const Bytes plain = kSample.bytes();
  for (int members : {1, 3}) {
    for (size_t piece : {size_t(5), SIZE_MAX}) {
      SCOPED_TRACE(testing::Message() << members << " members, piece " << piece);
      expectSampleFrames(readBytes(gzipped(plain, members), piece), false);
    }
  }
}

TEST(ReadPcap, CarriesAFractionOfASecondOrMoreIntoTheSeconds) {
  pcapFile f;
  f.recs = {{10, 2500000, Bytes(20, 0)}};
  auto r = readBytes(f.bytes());
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.frames.at(0).ts, Timestamp(12s + 500ms));
  f.nanos = true;
  f.recs = {{10, 1999999999, Bytes(20, 0)}};
  r = readBytes(f.bytes());
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.frames.at(0).ts, Timestamp(11s + 999999999ns));
}

TEST(ReadPcap, RealtimeStampsFramesWithTheClock) {
  const Timestamp now = Timestamp(1800000000s + 42ns);
  const Bytes sample = kSample.bytes();
  memoryReader in(sample);
  const auto r = readAll(in, true, [&] { return now; });
  ASSERT_TRUE(r.status);
  ASSERT_EQ(r.frames.size(), kSample.recs.size());
  for (const auto& f : r.frames) EXPECT_EQ(f.ts, now);
}

TEST(ReadPcap, FailuresEndTheReadAfterTheWholeRecords) {
  const Bytes header = pcapFile{}.bytes();
  pcapFile oneThenShortData = {.recs = {{1, 0, Bytes(30, 1)}, {2, 0, Bytes(40, 2)}}};
  Bytes cutData = oneThenShortData.bytes();
  cutData.resize(cutData.size() - 1);
  Bytes cutHeader = pcapFile{.recs = {{1, 0, Bytes(30, 1)}}}.bytes();
  cutHeader.insert(cutHeader.end(), 15, 0);

  struct Case {
    std::string name;
    Bytes input;
    std::string error;
    size_t frames;
  };
  const Case cases[] = {
      {"empty", {}, "end of file", 0},
      {"header cut short", Bytes(header.begin(), header.begin() + 23), "end of file", 0},
      {"one byte", {0x1f}, "end of file", 0},
      {"pcapng", {0x0a, 0x0d, 0x0d, 0x0a, 0x1c, 0, 0, 0, 0x4d, 0x3c, 0x2b, 0x1a, 1, 0,
                  0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1c, 0, 0, 0},
       "Unknown magic a0d0d0a", 0},
      {"text", Bytes(40, 'A'), "Unknown magic 41414141", 0},
      {"major version 3", pcapFile{.major = 3, .recs = {}}.bytes(), "Unknown major version 3", 0},
      {"minor version 3", pcapFile{.minor = 3, .recs = {}}.bytes(), "Unknown minor version 3", 0},
      {"big-endian minor version 1", pcapFile{.bigEndian = true, .minor = 1, .recs = {}}.bytes(),
       "Unknown minor version 1", 0},
      {"record header cut short", cutHeader, "unexpected end of file", 1},
      {"record data cut short", cutData, "unexpected end of file", 1},
      {"capture length over the snap length",
       pcapFile{.snaplen = 100, .recs = {{1, 0, Bytes(100, 1)}, {2, 0, Bytes(101, 2)}}}.bytes(),
       "capture length exceeds snap length: 101 > 100", 1},
      {"capture length over the original length",
       pcapFile{.recs = {{1, 0, Bytes(60, 1), 50}}}.bytes(),
       "capture length exceeds original packet length: 60 > 50", 0},
      // A record that claims nearly 4 GiB and brings 10 bytes: an error, not an allocation.
      {"huge claimed length",
       pcapFile{.snaplen = 0xffffffff, .recs = {{1, 0, Bytes(10, 1), 0xfffffff0, 0xfffffff0}}}.bytes(),
       "unexpected end of file", 0},
      {"gzip cut short", [&] {
         Bytes z = gzipped(kSample.bytes());
         z.resize(z.size() / 2);
         return z;
       }(),
       "unexpected end of file", 1},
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

TEST(ReadPcap, DamagedGzipIsAnError) {
  Bytes z = gzipped(kSample.bytes());
  for (size_t i = 10; i < z.size() - 8; i++) z[i] ^= 0x5a;
  const auto r = readBytes(z);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text.rfind("gzip: ", 0), 0u) << r.status.error().text;
}

TEST(ReadPcap, StopsWhenTheQueueIsClosed) {
  Channel<frame> q(1);
  q.close();
  const Bytes sample = kSample.bytes();
  memoryReader in(sample);
  EXPECT_TRUE(readPcap(in, q, false));
}

class captureLog : public LogSink {
 public:
  void write(std::string_view bytes) override {
    std::lock_guard lk(mu);
    // Entries begin with "YYYY/MM/DD HH:MM:SS "; keep the messages.
    lines.push_back(std::string(bytes.substr(20)));
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(PcapInput, LogsHowTheLiveInputEnded) {
  test::TempDir dir;
  const std::string good = (dir / "good.pcap").string(), bad = (dir / "bad.pcap").string(),
                    missing = (dir / "missing.pcap").string();
  test::writeFile(good, kSample.bytes());
  test::writeFile(bad, Bytes(30, 'Z'));
  auto log = std::make_shared<captureLog>();
  auto previous = swapLogSink(log);
  Channel<frame> q(100);
  pcapInput(good, q, false);
  pcapInput(bad, q, false);
  pcapInput(missing, q, false);
  swapLogSink(previous);

  ASSERT_EQ(log->lines.size(), 4u);
  EXPECT_EQ(log->lines[0], "pcap input ended\n");
  EXPECT_EQ(log->lines[1], "pcap input: Unknown magic 5a5a5a5a\n");
  EXPECT_EQ(log->lines[2], "pcap input ended\n");
  EXPECT_EQ(log->lines[3].rfind("pcap: open " + missing + ": ", 0), 0u) << log->lines[3];
  // The queue stays open for the recorder, holding the good file's frames.
  EXPECT_TRUE(q.send(frame{}));
  frame f;
  size_t n = 0;
  while (q.receiveUntil(f, std::chrono::steady_clock::now()) == RecvStatus::value) n++;
  EXPECT_EQ(n, kSample.recs.size() + 1);
}

TEST(OpenInput, ReadsFilesWithNonASCIINamesAndReportsMissingOnes) {
  test::TempDir dir;
  const auto u8 = (dir.path() / platform::utf8Path("aufzeichnung-\xc3\xa4\xe2\x86\x92.pcap")).u8string();
  const std::string name(u8.begin(), u8.end());
  test::writeFile(platform::utf8Path(name), kSample.bytes());
  auto in = openInput(name);
  ASSERT_TRUE(in) << in.error().text;
  expectSampleFrames(readAll(**in), false);

  const std::string missing = (dir / "missing.pcap").string();
  auto none = openInput(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text.rfind("open " + missing + ": ", 0), 0u) << none.error().text;
}

}  // namespace
}  // namespace companion

#include "pipeline/pcapfile.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "capturelog.h"
#include "pipeline/recorder.h"
#include "platform/io.h"
#include "testutil.h"


namespace companion {
namespace {

using namespace std::chrono_literals;

const Timestamp kT0 = Timestamp(1700000000s);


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

struct PcapRecord {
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
  std::vector<PcapRecord> recs;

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

struct ReadResult {
  Status status;
  std::vector<Frame> frames;
};

ReadResult readAll(ByteReader& in, bool realtime = false, const WallClock& clock = wallNow) {
  Channel<Frame> q(std::numeric_limits<size_t>::max());
  ReadResult r{readPcap(in, q, realtime, clock), {}};
  q.close();
  Frame f;
  while (q.receive(f) == RecvStatus::value) r.frames.push_back(std::move(f));
  return r;
}

ReadResult readBytes(Bytes b, size_t piece = SIZE_MAX) {
  MemoryReader in(b, piece);
  return readAll(in);
}

const pcapFile kSample = {
    .linktype = 113,
    .recs = {{1700000000, 5, Bytes(60, 0x01)},
             {1700000001, 999999, Bytes(1, 0x02), 1500},
             {1700000002, 0, {}},
             {1700000003, 250000, Bytes(3000, 0x04)}},
};

void expectSampleFrames(const ReadResult& r, bool nanos) {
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
  MemoryReader in(sample);
  const auto r = readAll(in, true, [&] { return now; });
  ASSERT_TRUE(r.status);
  ASSERT_EQ(r.frames.size(), kSample.recs.size());
  for (const auto& f : r.frames) EXPECT_EQ(f.ts, now);
}

// A pipe whose writer pauses: hands out what it holds, then reports the
// end only once released.
class PausingReader : public ByteReader {
 public:
  explicit PausingReader(ByteView data) : data_(data) {}
  Result<size_t> read(std::span<uint8_t> out) override {
    if (!data_.empty()) {
      const size_t n = std::min(out.size(), data_.size());
      std::memcpy(out.data(), data_.data(), n);
      data_ = data_.subspan(n);
      return n;
    }
    std::unique_lock lk(mu_);
    released_.wait_for(lk, 10s, [&] { return done_; });
    return 0;
  }
  void release() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    released_.notify_all();
  }

 private:
  ByteView data_;
  std::mutex mu_;
  std::condition_variable released_;
  bool done_ = false;
};

// Frames read are in the queue before the reader waits for more input, so
// a live input that pauses holds none of them back.
TEST(ReadPcap, FramesReachTheQueueBeforeTheReaderWaitsForInput) {
  const Bytes sample = kSample.bytes();
  PausingReader in(sample);
  Channel<Frame> q(100);
  Status st;
  std::thread reader([&] { st = readPcap(in, q, false); });
  std::vector<Frame> got;
  Frame f;
  while (got.size() < kSample.recs.size() &&
         q.receiveUntil(f, std::chrono::steady_clock::now() + 5s) == RecvStatus::value)
    got.push_back(std::move(f));
  in.release();
  reader.join();
  EXPECT_TRUE(st);
  ASSERT_EQ(got.size(), kSample.recs.size());
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].data, kSample.recs[i].data) << i;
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
  Channel<Frame> q(1);
  q.close();
  const Bytes sample = kSample.bytes();
  MemoryReader in(sample);
  EXPECT_TRUE(readPcap(in, q, false));
}

TEST(PcapInput, LogsHowTheLiveInputEnded) {
  test::TempDir dir;
  const std::string good = (dir / "good.pcap").string(), bad = (dir / "bad.pcap").string(),
                    missing = (dir / "missing.pcap").string();
  test::writeFile(good, kSample.bytes());
  test::writeFile(bad, Bytes(30, 'Z'));
  Channel<Frame> q(100);
  std::vector<std::string> lines;
  {
    test::CaptureLog log;
    pcapInput(good, q, false);
    pcapInput(bad, q, false);
    pcapInput(missing, q, false);
    lines = log.messages();
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "pcap input ended");
  EXPECT_EQ(lines[1], "pcap input: Unknown magic 5a5a5a5a");
  EXPECT_EQ(lines[2], "pcap input ended");
  EXPECT_EQ(lines[3].rfind("pcap: open " + missing + ": ", 0), 0u) << lines[3];
  // The queue stays open for the recorder, holding the good file's frames.
  EXPECT_TRUE(q.send(Frame{}));
  Frame f;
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

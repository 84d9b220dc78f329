// The offline pipeline's stages one by one, single-threaded, on one capture
// held in memory, so their costs can be set against each other and against
// the whole run:
//
//   pipeline_bench CAPTURE.pcap [--benchmark_...]
//
// ReadPcap, Decode, Assemble and Queue report MB/s of capture bytes; Compress and
// Inflate report MB/s of the records the assembler emitted (what the
// recorder compresses and the offline sink decompresses again), cut into
// blocks of just over 1 MiB as the offline recorder cuts them, each next to
// zlib's level 1 on the same records; Compress also next to ISA-L's level
// 0, with the ratio of compressed to record bytes, and Inflate next to
// ISA-L's stateless inflater. Queue/1 hands the frames over one at a time,
// Queue/64 in the reader's batches.

#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/stats.h"
#include "pipeline/flow.h"
#include "pipeline/pcapfile.h"
#include "pipeline/recorder.h"
#include "pipeline/scrub.h"
#include "util/log.h"

using namespace companion;
using namespace std::chrono_literals;

namespace {

// gencapture's default credentials, so the masker works as in a real run.
constexpr const char* kUser = "wanderer_17";
constexpr const char* kMd5 = "9b1c4e0a7d3f58e26c0b4a91f3e7d2a6";

class NullLog : public LogSink {
 public:
  void write(std::string_view) override {}
};

Bytes capture;
std::vector<Frame> frames;
std::vector<Bytes> records;  // emitted records, cut like the offline recorder cuts
std::vector<Bytes> blocks;   // the same, compressed
size_t recordBytes = 0;

std::vector<Frame> readAll(ByteView file) {
  Channel<Frame> q(std::numeric_limits<size_t>::max());
  MemoryReader in(file);
  if (auto st = readPcap(in, q, false); !st) std::fprintf(stderr, "readPcap: %s\n", st.error().text.c_str());
  q.close();
  std::vector<Frame> out;
  Frame f;
  while (q.receive(f) == RecvStatus::value) out.push_back(std::move(f));
  return out;
}

// Feeds every frame as the offline recorder does; returns the records
// emitted, cut into blocks once they exceed kCutSize.
std::vector<Bytes> assemble() {
  Stats stats;
  auto mask = newMasker();
  mask->learn(kUser, kMd5);
  std::vector<Bytes> out(1);
  auto emit = [&](Timestamp ts, ByteView p) {
    Bytes& b = out.back();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(ts.time_since_epoch()).count();
    uint8_t h[16];
    putLe32(h, uint32_t(us / 1000000));
    putLe32(h + 4, uint32_t(us % 1000000));
    putLe32(h + 8, uint32_t(p.size()));
    putLe32(h + 12, uint32_t(p.size()));
    b.insert(b.end(), h, h + 16);
    b.insert(b.end(), p.begin(), p.end());
  };
  auto a = newAssembler(*mask, emit, stats);
  std::optional<Timestamp> lastTick;
  Timestamp latest{};
  for (const Frame& f : frames) {
    auto g = parsePacket(f.ts, f.linktype, f.data);
    if (!g) continue;
    if (lastTick && g->ts - *lastTick >= 100ms) a->tick(g->ts);
    if (!lastTick || g->ts - *lastTick >= 100ms) lastTick = g->ts;
    latest = std::max(latest, g->ts);
    a->feed(*g);
    if (out.back().size() > kCutSize) out.emplace_back();
  }
  a->tick(latest + 601s);
  return out;
}

void BM_ReadPcap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readAll(capture));
  state.SetBytesProcessed(int64_t(state.iterations() * capture.size()));
}

void BM_Decode(benchmark::State& state) {
  for (auto _ : state)
    for (const Frame& f : frames) benchmark::DoNotOptimize(parsePacket(f.ts, f.linktype, f.data));
  state.SetBytesProcessed(int64_t(state.iterations() * capture.size()));
}

// Decoding plus assembly, scrubbing and building the records.
void BM_Assemble(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(assemble());
  state.SetBytesProcessed(int64_t(state.iterations() * capture.size()));
}

// The hand-off from the reading thread to the recorder: every frame
// through a queue of the offline capacity, handed over by the reader
// range(0) frames at a time and taken by the receiver 512 at a time, as
// the offline recorder takes them.
void BM_Queue(benchmark::State& state) {
  const size_t batch = size_t(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Frame> copy = frames;
    Channel<Frame> q(kOfflineQueue);
    state.ResumeTiming();
    std::thread producer([&] {
      for (size_t i = 0; i < copy.size(); i += batch)
        q.exchangeAll(std::span(copy).subspan(i, std::min(batch, copy.size() - i)));
      q.close();
    });
    std::vector<Frame> got;
    while (q.receiveBatch(got, 512) == RecvStatus::value) benchmark::DoNotOptimize(got.data());
    producer.join();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * capture.size()));
}

// Ours (compressBlock, decompressBlock), each next to zlib at level 1 on the
// same records as the reference.
void BM_Compress(benchmark::State& state) {
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const Bytes& r : records) packed += compressBlock(r).size();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * recordBytes));
  state.counters["ratio"] = double(packed) / double(recordBytes);
}

// ISA-L's fastest level, level 0, on the same records: its speed against
// its ratio, which is the upload's bandwidth, decides between the two.
void BM_CompressLevel0(benchmark::State& state) {
  Bytes out(kBufferRoom + kBufferRoom / 8 + 1024);
  size_t packed = 0;
  for (auto _ : state) {
    packed = 0;
    for (const Bytes& r : records) {
      isal_zstream z;
      isal_deflate_stateless_init(&z);
      z.level = 0;
      z.gzip_flag = IGZIP_ZLIB;
      z.end_of_stream = 1;
      z.next_in = const_cast<uint8_t*>(r.data());
      z.avail_in = uint32_t(r.size());
      z.next_out = out.data();
      z.avail_out = uint32_t(out.size());
      isal_deflate_stateless(&z);
      packed += z.total_out;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * recordBytes));
  state.counters["ratio"] = double(packed) / double(recordBytes);
}

void BM_CompressZlib(benchmark::State& state) {
  Bytes out(compressBound(uLong(kBufferRoom)));
  for (auto _ : state) {
    for (const Bytes& r : records) {
      uLongf n = uLongf(out.size());
      compress2(out.data(), &n, r.data(), uLong(r.size()), 1);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * recordBytes));
}

// As the offline sink inflates: into the buffer that still holds the
// block's records.
void BM_Inflate(benchmark::State& state) {
  std::vector<Bytes> out = records;
  for (auto _ : state)
    for (size_t i = 0; i < blocks.size(); i++) benchmark::DoNotOptimize(decompressBlock(blocks[i], out[i]));
  state.SetBytesProcessed(int64_t(state.iterations() * recordBytes));
}

void BM_InflateStateless(benchmark::State& state) {
  std::vector<Bytes> out = records;
  for (auto _ : state)
    for (size_t i = 0; i < blocks.size(); i++) {
      inflate_state s;
      isal_inflate_init(&s);
      s.crc_flag = ISAL_ZLIB;
      s.next_in = const_cast<uint8_t*>(blocks[i].data());
      s.avail_in = uint32_t(blocks[i].size());
      s.next_out = out[i].data();
      s.avail_out = uint32_t(out[i].size());
      benchmark::DoNotOptimize(isal_inflate_stateless(&s));
    }
  state.SetBytesProcessed(int64_t(state.iterations() * recordBytes));
}

void BM_InflateZlib(benchmark::State& state) {
  Bytes out(kBufferRoom);
  for (auto _ : state) {
    for (const Bytes& b : blocks) {
      uLongf n = uLongf(out.size());
      uncompress(out.data(), &n, b.data(), uLong(b.size()));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations() * recordBytes));
}

BENCHMARK(BM_ReadPcap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Assemble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Queue)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressLevel0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateStateless)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InflateZlib)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: pipeline_bench CAPTURE.pcap [benchmark flags]\n");
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  uint8_t chunk[1 << 16];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) capture.insert(capture.end(), chunk, chunk + n);
  std::fclose(f);
  swapLogSink(std::make_shared<NullLog>());
  frames = readAll(capture);
  records = assemble();
  for (const Bytes& r : records) {
    recordBytes += r.size();
    blocks.push_back(compressBlock(r));
  }
  std::fprintf(stderr, "capture %zu bytes, %zu frames; records %zu bytes in %zu blocks\n", capture.size(),
               frames.size(), recordBytes, records.size());

  argv[1] = argv[0];
  --argc, ++argv;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

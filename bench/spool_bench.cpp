// The cost of appending to the spool with and without flushing each block
// to stable storage, and of the start-up scan, on the disk that holds the
// temporary directory (TMPDIR).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "spool/spool.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

class BenchDir {
 public:
  BenchDir() : path_(fs::temp_directory_path() / ("spool-bench-" + std::to_string(std::random_device{}()))) {}
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The disk, with the flush after each block left out.
class UnsyncedFiles : public SpoolFiles {
 public:
  Result<std::unique_ptr<AppendFile>> openAppend(const fs::path& path) override {
    auto f = disk_->openAppend(path);
    if (!f) return f;
    return std::make_unique<File>(std::move(*f));
  }
  Result<std::unique_ptr<ReadableFile>> openRead(const fs::path& path) override { return disk_->openRead(path); }
  Status truncate(const fs::path& path, int64_t size) override { return disk_->truncate(path, size); }
  Status remove(const fs::path& path) override { return disk_->remove(path); }

 private:
  struct File : AppendFile {
    explicit File(std::unique_ptr<AppendFile> f) : f(std::move(f)) {}
    Status write(ByteView bytes) override { return f->write(bytes); }
    Status sync() override { return {}; }
    Result<int64_t> size() override { return f->size(); }
    std::unique_ptr<AppendFile> f;
  };
  std::unique_ptr<SpoolFiles> disk_ = newDiskFiles();
};

// A block of n bytes with the zlib header and incompressible contents.
Bytes block(size_t n) {
  Bytes b(n);
  std::mt19937 rng(1);
  for (auto& x : b) x = uint8_t(rng());
  b[0] = 0x78;
  b[1] = 0x01;
  return b;
}

// Appends as the recorder does, acknowledging each block at once as a
// connected uploader would, so that full files are deleted and the disk
// use stays at one file.
void appendBlocks(benchmark::State& state, bool synced) {
  BenchDir dir;
  SpoolOptions opts;
  if (!synced) opts.files = std::make_unique<UnsyncedFiles>();
  auto s = openSpool(dir.path(), 1, std::move(opts));
  if (!s) {
    state.SkipWithError(s.error().text.c_str());
    return;
  }
  const Bytes b = block(size_t(state.range(0)));
  for (auto _ : state) {
    auto seq = (*s)->append(b);
    if (!seq) {
      state.SkipWithError(seq.error().text.c_str());
      return;
    }
    (*s)->ack(*seq);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_AppendSynced(benchmark::State& state) { appendBlocks(state, true); }
void BM_AppendUnsynced(benchmark::State& state) { appendBlocks(state, false); }
BENCHMARK(BM_AppendSynced)->Arg(4 << 10)->Arg(64 << 10)->UseRealTime();
BENCHMARK(BM_AppendUnsynced)->Arg(4 << 10)->Arg(64 << 10)->UseRealTime();

// Opening a spool of range(0) MiB in blocks of 8 KiB: the scan reads one
// header per block and checks the file sizes.
void BM_OpenScan(benchmark::State& state) {
  BenchDir dir;
  const int64_t total = state.range(0) << 20;
  {
    SpoolOptions opts;
    opts.files = std::make_unique<UnsyncedFiles>();
    auto s = openSpool(dir.path(), 1, std::move(opts));
    const Bytes b = block(8 << 10);
    for (int64_t n = 0; s && n < total; n += int64_t(b.size()) + 12) (void)(*s)->append(b);
  }
  for (auto _ : state) {
    auto s = openSpool(dir.path(), 1);
    if (!s) {
      state.SkipWithError(s.error().text.c_str());
      return;
    }
    benchmark::DoNotOptimize((*s)->next());
  }
  state.SetBytesProcessed(state.iterations() * total);
}
BENCHMARK(BM_OpenScan)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace companion

BENCHMARK_MAIN();

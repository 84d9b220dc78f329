// What the diagnose report costs besides its one request: the census of
// the game's connections next to a plain read of the system's TCP table,
// and building and encoding the report with a 5 MiB log next to reading
// the log's end alone. Peak memory is the process's, as "maxrss_kb".
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "app/app.h"
#include "app/diagnose.h"
#include "app/logfile.h"
#include "capture/census.h"
#include "pipeline/blocks.h"

namespace companion {
namespace {

namespace fs = std::filesystem;

void peakMemory(benchmark::State& state) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  state.counters["maxrss_kb"] = double(u.ru_maxrss);
}

void BM_ReadTcpTableBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in("/proc/net/tcp");
    std::stringstream text;
    text << in.rdbuf();
    benchmark::DoNotOptimize(text.str());
  }
  peakMemory(state);
}
BENCHMARK(BM_ReadTcpTableBaseline)->Unit(benchmark::kMicrosecond);

void BM_Census(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(gameConnections());
  peakMemory(state);
}
BENCHMARK(BM_Census)->Unit(benchmark::kMicrosecond);

// A data directory with a 5 MiB log and a few spooled blocks.
class ReportDir {
 public:
  ReportDir() : path_(fs::temp_directory_path() / ("diagnose-bench-" + std::to_string(std::random_device{}()))) {
    fs::create_directories(path_);
    std::ofstream log(path_ / "companion.log", std::ios::binary);
    const std::string line = "2025/03/01 17:04:05 upload: connected as device 7, server wants seq 12 →\n";
    for (size_t n = 0; n < (size_t(5) << 20); n += line.size()) log << line;
    app_ = std::make_unique<App>("http://127.0.0.1:1", path_, true);
    app_->state = loadState(path_);
    app_->tokens = std::make_unique<TokenStore>(path_ / "token.bin");
    app_->stats = std::make_unique<Stats>();
    app_->mask = newMasker();
    app_->spool = std::move(openSpool(path_ / "spool", 1).value());
    for (int i = 0; i < 10; ++i) (void)app_->spool->append(compressBlock(Bytes(1000, uint8_t(i))));
  }
  ~ReportDir() {
    app_.reset();
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  App& app() { return *app_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  std::unique_ptr<App> app_;
};

void BM_LogTailBaseline(benchmark::State& state) {
  ReportDir dir;
  for (auto _ : state) benchmark::DoNotOptimize(logTail(dir.path(), kDiagnoseLogTail));
  peakMemory(state);
}
BENCHMARK(BM_LogTailBaseline)->Unit(benchmark::kMicrosecond);

void BM_Report(benchmark::State& state) {
  ReportDir dir;
  for (auto _ : state) {
    const std::string body = diagnoseReport(dir.app()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    benchmark::DoNotOptimize(body);
  }
  peakMemory(state);
}
BENCHMARK(BM_Report)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace companion

BENCHMARK_MAIN();

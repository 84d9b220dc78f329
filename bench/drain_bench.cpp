// How fast a backlog drains to the reference service over loopback, next to
// a raw TCP copy of the same bytes in the same run, and how long a restart
// takes until the service acknowledges the first block.
//
//   drain_bench REFSERVICE.PY [--mib N] [--block-kib K] [--runs R] [--fast-only]
//
// Default: 1000 MiB of 64 KiB blocks, one run per endpoint; with R runs
// the median of the ratios and their range follow. --fast-only leaves out
// the reference service.
//
// The spool is built once in a temporary directory (TMPDIR) and copied
// before each run, then opened afresh as at a start: "restart to first ack" covers the spool's scan, the
// handshake, hello and welcome, the first block and its acknowledgement.
// The drain runs from the start of the session to the last acknowledgement.
// Each drain follows a raw copy that reads the same blocks from the same
// spool and writes them, with their 8-byte numbers, to a socket whose other
// end discards them. The backlog drains twice: to the reference service,
// and to a minimal endpoint (bench/fast_sink.h) that only reads and
// acknowledges, which shows what the uploader itself can do. The
// uploader's CPU time is this process's less that of the fast sink's
// thread (the reference service is a process of its own).
// Linux only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/state.h"
#include "core/stats.h"
#include "service/upload.h"
#include "spool/spool.h"
#include "fast_sink.h"

namespace companion {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system time of this process so far.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "drain_bench: %s\n", why.c_str());
  std::exit(1);
}

// The reference service as a child that ends with this process.
std::string startService(const std::string& script, const fs::path& data, const std::string& token) {
  const std::string cmd = fmt::format("exec /usr/bin/python3 '{}' --data '{}' --token '{}' --exit-with-parent",
                                      script, data.string(), token);
  std::FILE* out = popen(cmd.c_str(), "r");  // never closed: pclose would wait for the service
  if (!out) die("cannot start the reference service");
  std::string url;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, out)) {
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with("listening on http://")) url = line.substr(std::strlen("listening on "));
    if (line == "ready") return url;
  }
  die("the reference service did not start");
}

// Writes every held block with its number to a loopback socket whose other
// end reads and discards; returns the time the copy took.
Clock::duration rawCopy(Spool& spool) {
  const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0 ||
      ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("cannot listen on 127.0.0.1");
  auto sink = std::async(std::launch::async, [ls] {
    const int c = ::accept(ls, nullptr, nullptr);
    static char buf[1 << 16];
    int64_t n = 0;
    for (ssize_t r; (r = ::read(c, buf, sizeof buf)) > 0;) n += r;
    ::close(c);
    return n;
  });
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("cannot connect to 127.0.0.1");
  const auto start = Clock::now();
  int64_t sent = 0;
  for (uint64_t pos = 0;;) {
    auto b = spool.after(pos);
    if (!b) break;
    Bytes m(8 + b->bytes.size());
    for (int i = 0; i < 8; ++i) m[i] = uint8_t(b->seq >> (8 * i));
    std::memcpy(m.data() + 8, b->bytes.data(), b->bytes.size());
    for (size_t off = 0; off < m.size();) {
      const ssize_t w = ::write(s, m.data() + off, m.size() - off);
      if (w <= 0) die("raw copy: write failed");
      off += size_t(w);
    }
    sent += int64_t(m.size());
    pos = b->seq;
  }
  ::shutdown(s, SHUT_WR);
  const int64_t got = sink.get();
  const auto took = Clock::now() - start;
  ::close(s);
  ::close(ls);
  if (got != sent) die("raw copy: bytes lost");
  return took;
}

// Fills a fresh spool at dir with the backlog: incompressible blocks, as
// the spool holds them.
void fillSpool(const fs::path& dir, int64_t blocks, size_t blockSize) {
  auto spool = openSpool(dir, 1);
  if (!spool) die(spool.error().text);
  std::mt19937_64 rng(7);
  Bytes b(blockSize);
  for (int64_t i = 0; i < blocks; ++i) {
    for (size_t j = 0; j + 8 <= b.size(); j += 8) {
      const uint64_t v = rng();
      std::memcpy(b.data() + j, &v, 8);
    }
    b[0] = 0x78;
    b[1] = 0x01;
    if (auto r = (*spool)->append(b); !r) die(r.error().text);
  }
}

// Copies the files of from into a new directory to through this process and
// syncs them, so that the copies are in the page cache, with no writeback
// pending, for the raw copy and the drain alike (a copy made by the file
// system may share extents and start cold).
void copyWarm(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  std::vector<char> buf;
  for (const auto& e : fs::directory_iterator(from)) {
    std::ifstream in(e.path(), std::ios::binary);
    buf.assign(std::istreambuf_iterator<char>(in), {});
    std::FILE* out = std::fopen((to / e.path().filename()).c_str(), "wb");
    if (!in || !out || std::fwrite(buf.data(), 1, buf.size(), out) != buf.size() || std::fflush(out) != 0 ||
        ::fsync(::fileno(out)) != 0 || std::fclose(out) != 0)
      die("cannot copy " + e.path().string());
  }
}

struct Drain {
  double seconds = 0;     // from the spool's scan to the last acknowledgement
  double firstAck = 0;    // from the start to the first acknowledgement
  double scan = 0;        // the spool's scan at the start
  double cpu = 0;         // this process's CPU time during the drain
  double sinkCpu = 0;     // the fast sink's share of it
};

// A restart on the spool at dir: scan, connect, and send until the service
// has acknowledged every block.
Drain drainTo(const std::string& url, const std::string& token, const fs::path& dir, State& state,
              uint64_t last, bench::FastSink* sink) {
  const auto t0 = Clock::now();
  auto spool = openSpool(dir, 1);
  if (!spool) die(spool.error().text);
  const auto scanned = Clock::now();
  const double cpuBefore = cpuSeconds(), sinkBefore = sink ? sink->cpuSeconds() : 0;
  Stats stats;
  Uploader up(url, **spool, state, TokenStore(dir.parent_path() / "unused-token.bin"), stats, nullptr);
  auto session = std::async(std::launch::async, [&] { return up.session(token); });
  Clock::time_point firstAck{}, lastAck{};
  while (session.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    const uint64_t acked = stats.snapshot().upload.lastAck;
    if (acked > 0 && firstAck == Clock::time_point{}) firstAck = Clock::now();
    if (acked == last) {
      lastAck = Clock::now();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double cpu = cpuSeconds() - cpuBefore, sinkCpu = sink ? sink->cpuSeconds() - sinkBefore : 0;
  up.stop();
  const Error ended = session.get();
  if (lastAck == Clock::time_point{}) die("the session ended early: " + ended.text);
  return {seconds(lastAck - scanned), seconds(firstAck - t0), seconds(scanned - t0), cpu, sinkCpu};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int run(int argc, char** argv) {
  const char* usage = "usage: drain_bench REFSERVICE.PY [--mib N] [--block-kib K] [--runs R] [--fast-only]";
  if (argc < 2) die(usage);
  const std::string script = argv[1];
  int64_t mib = 1000, blockKiB = 64, runs = 1;
  bool fastOnly = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--fast-only") {
      fastOnly = true;
      continue;
    }
    if (i + 1 == argc) die(usage);
    if (a == "--mib") mib = std::atoll(argv[++i]);
    else if (a == "--block-kib") blockKiB = std::atoll(argv[++i]);
    else if (a == "--runs") runs = std::max<int64_t>(1, std::atoll(argv[++i]));
    else die(usage);
  }
  const fs::path root = fs::temp_directory_path() / fmt::format("drain-bench-{}", std::random_device{}());
  fs::create_directories(root);
  struct cleanup {
    fs::path p;
    ~cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removed{root};

  const std::string token = "bench-token";
  const std::string url = fastOnly ? std::string() : startService(script, root / "service", token);

  const size_t blockSize = size_t(blockKiB) << 10;
  const int64_t blocks = (mib << 20) / int64_t(blockSize);
  const double bytes = double(blocks) * double(blockSize + 8);
  const fs::path dir = root / "data" / "spool";
  const fs::path filled = root / "filled";
  std::printf("backlog                 %lld MiB in %lld blocks of %lld KiB\n", (long long)mib, (long long)blocks,
              (long long)blockKiB);
  fillSpool(filled, blocks, blockSize);
  bench::FastSink fastSink;
  struct Endpoint {
    const char* name;
    std::string url;
    bench::FastSink* sink;  // null for the reference service
  };
  std::vector<Endpoint> endpoints;
  if (!fastOnly) endpoints.push_back({"reference service", url, nullptr});
  endpoints.push_back({"fast sink", fastSink.url(), &fastSink});
  Drain first;
  for (const auto& [name, to, sink] : endpoints) {
    std::vector<double> ratios, rates, cpuShares;
    for (int64_t r = 0; r < runs; ++r) {
      // Each drain right after its own raw copy, so that both meet the same
      // load on the machine; the copy goes first because the drain's
      // acknowledgements delete the spool's files.
      fs::remove_all(dir);
      copyWarm(filled, dir);
      Clock::duration raw{};
      {
        auto spool = openSpool(dir, 1);
        if (!spool) die(spool.error().text);
        raw = rawCopy(**spool);
      }
      // A new epoch for every run: the service would otherwise hold these
      // numbers already and want none of them.
      auto state = loadState(root / fmt::format("state-{}-{}", name, r));
      const Drain d = drainTo(to, token, dir, *state, uint64_t(blocks), sink);
      if (first.seconds == 0) first = d;
      const double rate = bytes / d.seconds / (1 << 20), rawRate = bytes / seconds(raw) / (1 << 20);
      ratios.push_back(rate / rawRate);
      rates.push_back(rate);
      // The reference service runs in a process of its own; the fast sink
      // in this one, on its own thread.
      const double uploaderCpu = d.cpu - d.sinkCpu;
      cpuShares.push_back(uploaderCpu / d.seconds);
      std::printf("drain to the %-17s %.2f s, %6.1f MiB/s; raw TCP copy %6.1f MiB/s; drain/raw %.3f; "
                  "uploader CPU %.2f s (%.0f%% of a core)\n",
                  name, d.seconds, rate, rawRate, rate / rawRate, uploaderCpu, 100 * uploaderCpu / d.seconds);
    }
    if (runs > 1)
      std::printf("%-17s drain/raw median %.3f (%.3f-%.3f), %.1f MiB/s, uploader CPU %.0f%% over %lld runs\n", name,
                  median(ratios), *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()), median(rates), 100 * median(cpuShares),
                  (long long)runs);
  }
  std::printf("restart to first ack    %.1f ms (spool scan %.1f ms), %s\n", first.firstAck * 1e3,
              first.scan * 1e3, endpoints.front().name);
  return 0;
}

}  // namespace
}  // namespace companion

int main(int argc, char** argv) { return companion::run(argc, argv); }

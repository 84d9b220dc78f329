// Masker::apply over pending bytes of typical sizes with 1, 10 and 50
// learned credentials, beside a plain per-pattern search over the same
// bytes (a lower-cased copy, then one std::search pass per pattern) as the
// baseline measured in the same run.
//
//   masker_bench [--benchmark_filter=...]
//
// The data looks like the game's streams: little-endian records of world
// updates and inputs (small integers, many zero bytes), chat lines, and
// now and then a block of random bytes. It holds no credential, so every
// pass scans the whole buffer and writes nothing.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline/scrub.h"

namespace companion {
namespace {

// splitmix64: the same bytes on every run and platform.
struct rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

void putLe(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

Bytes gameBytes(size_t n) {
  static const char* lines[] = {"gg", "anyone for the north gate?", "brb", "need a healer",
                                "wts iron ore x40", "joined the realm", "found a rare item"};
  rng r{42};
  Bytes b;
  int32_t pos[3] = {1000, -2000, 300};
  while (b.size() < n) {
    const uint32_t kind = r.below(100);
    if (kind < 80) {  // world update
      putLe(b, 0x0101, 2);
      putLe(b, 18, 2);
      putLe(b, 1000 + r.below(64), 4);
      for (int32_t& p : pos) putLe(b, uint32_t(p += int32_t(r.below(64)) - 32), 4);
      putLe(b, r.below(12), 2);
    } else if (kind < 95) {  // input
      putLe(b, 0x0301, 2);
      putLe(b, 9, 2);
      putLe(b, uint32_t(b.size()), 4);
      putLe(b, r.below(200) - 100, 2);
      putLe(b, r.below(200) - 100, 2);
      b.push_back(uint8_t(r.below(3)));
    } else if (kind < 99) {  // chat
      std::string line = std::string("player") + std::to_string(r.below(1000)) + ": " + lines[r.below(7)];
      putLe(b, 0x0202, 2);
      putLe(b, uint32_t(line.size()), 2);
      b.insert(b.end(), line.begin(), line.end());
    } else {  // an opaque blob
      for (uint32_t i = 0, k = 200 + r.below(800); i < k; ++i) b.push_back(uint8_t(r.next()));
    }
  }
  b.resize(n);
  return b;
}

Bytes randomBytes(size_t n) {
  rng r{7};
  Bytes b(n);
  for (auto& c : b) c = uint8_t(r.next());
  return b;
}

struct credential {
  std::string user, md5;
};

// The names: 0 random, 5 to 12 characters; 1 the same but the first has
// only 3, which halves the prefilter's stride; 2 "player_0001" onwards with
// hashes of mostly zeros ("%032x" of small numbers), patterns that share
// their start; 3 gencapture's default player, the one login of
// run-peers.sh's comparison of 50 logins (names 2) against one.
std::vector<credential> credentials(int count, int names) {
  rng r{1234};
  std::vector<credential> out;
  for (int i = 0; i < count; ++i) {
    credential c;
    if (names == 3) {
      out.push_back({"wanderer_17", "9b1c4e0a7d3f58e26c0b4a91f3e7d2a6"});
      continue;
    }
    if (names == 2) {
      char user[16], md5[40];
      std::snprintf(user, sizeof user, "player_%04d", i + 1);
      std::snprintf(md5, sizeof md5, "%032x", (i + 1) * 7919 + 12345);
      out.push_back({user, md5});
      continue;
    }
    for (uint32_t k = 0, len = names == 1 && i == 0 ? 3 : 5 + r.below(8); k < len; ++k)
      c.user += "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"[r.below(63)];
    for (int k = 0; k < 32; ++k) c.md5 += "0123456789abcdef"[r.below(16)];
    out.push_back(c);
  }
  return out;
}

Bytes dataFor(int kind, size_t n) { return kind == 0 ? gameBytes(n) : randomBytes(n); }

// Each call takes the next piece of a 4 MiB stream, as a recorder's
// releases do, so that no one piece's bytes decide the figure.
constexpr size_t kStream = 4 << 20;

void BM_Apply(benchmark::State& state) {
  auto m = newMasker();
  for (const auto& c : credentials(int(state.range(0)), int(state.range(3)))) m->learn(c.user, c.md5);
  const size_t size = size_t(state.range(1));
  Bytes stream = dataFor(int(state.range(2)), kStream);
  size_t at = 0;
  for (auto _ : state) {
    m->apply(std::span(stream).subspan(at, size));
    benchmark::DoNotOptimize(stream.data());
    benchmark::ClobberMemory();
    at = at + 2 * size <= kStream ? at + size : 0;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

// Learning the logins one after the other into a fresh masker, as the
// offline run does on a capture of many players.
void BM_Learn(benchmark::State& state) {
  const auto logins = credentials(int(state.range(0)), int(state.range(1)));
  for (auto _ : state) {
    auto m = newMasker();
    for (const auto& c : logins) m->learn(c.user, c.md5);
    benchmark::DoNotOptimize(m.get());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(logins.size()));
}
BENCHMARK(BM_Learn)->ArgNames({"secrets", "names"})->Args({50, 0})->Args({50, 2});

// The blanking rule done the obvious way: patterns × bytes.
void BM_PerPatternSearch(benchmark::State& state) {
  std::vector<Bytes> ci, exact;
  for (const auto& c : credentials(int(state.range(0)), int(state.range(3)))) {
    auto lower = [](std::string s) {
      for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch + 0x20);
      return Bytes(s.begin(), s.end());
    };
    ci.push_back(lower(c.user));
    ci.push_back(lower(c.md5));
    Bytes d;
    for (int k = 0; k < 32; k += 2) d.push_back(uint8_t(std::stoi(c.md5.substr(k, 2), nullptr, 16)));
    exact.push_back(d);
  }
  Bytes data = dataFor(int(state.range(2)), size_t(state.range(1)));
  Bytes copy(data.size());
  auto blank = [](Bytes& out, const Bytes& hay, const Bytes& pat) {
    for (auto at = hay.begin();;) {
      at = std::search(at, hay.end(), pat.begin(), pat.end());
      if (at == hay.end()) return;
      std::fill_n(out.begin() + (at - hay.begin()), pat.size(), '*');
      at += ptrdiff_t(pat.size());
    }
  };
  for (auto _ : state) {
    std::transform(data.begin(), data.end(), copy.begin(),
                   [](uint8_t c) { return c >= 'A' && c <= 'Z' ? uint8_t(c + 0x20) : c; });
    for (const auto& p : ci) blank(data, copy, p);
    for (const auto& p : exact) blank(data, data, p);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// Arguments: learned credentials, bytes per call (1491: a full segment
// after the bytes held back from the one before), data (0 game-like, 1
// random), names (see credentials).
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"secrets", "bytes", "random", "names"});
  for (int kind : {0, 1})
    for (int n : {1, 10, 50})
      for (int size : {1491, 32768}) b->Args({n, size, kind, 0});
  for (int names : {1, 2})
    for (int kind : {0, 1})
      for (int size : {1491, 32768}) b->Args({50, size, kind, names});
  for (int kind : {0, 1})
    for (int size : {1491, 32768}) b->Args({1, size, kind, 3});
}

BENCHMARK(BM_Apply)->Apply(sizes);
BENCHMARK(BM_PerPatternSearch)->Apply(sizes);

}  // namespace
}  // namespace companion

BENCHMARK_MAIN();

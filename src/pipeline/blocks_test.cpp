#include "pipeline/blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

namespace companion {
namespace {

Bytes randomRecords(std::mt19937& rng, size_t n) {
  Bytes b(n);
  // Runs of repeated bytes so that compression has something to find.
  for (size_t i = 0; i < n; i++) b[i] = uint8_t(rng() % 4 == 0 ? rng() : i / 64);
  return b;
}

TEST(Blocks, AZlibStreamAtLevelOneThatDecompressesBack) {
  std::mt19937 rng(3);
  const Bytes recs = randomRecords(rng, 300000);
  const Bytes block = compressBlock(recs);
  ASSERT_GE(block.size(), 6u);
  EXPECT_EQ(block[0], 0x78);
  EXPECT_EQ(block[1], 0x01);
  auto back = decompressBlock(block);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, recs);
  // Bytes after the stream: a few of them are read ahead with its end.
  std::vector<Bytes> bad = {Bytes(block.begin(), block.end() - 1), Bytes{0x78, 0x01, 0xff}, Bytes{}};
  for (size_t extra : {1, 2, 9}) {
    bad.push_back(block);
    bad.back().resize(block.size() + extra);
  }
  for (const Bytes& b : bad) EXPECT_FALSE(decompressBlock(b)) << b.size();
}

// Inflating into a buffer that is reused: whatever it held before, and
// however large, it ends up holding exactly the records.
TEST(Blocks, DecompressesIntoABufferOfAnySize) {
  std::mt19937 rng(5);
  const Bytes recs = randomRecords(rng, 200000);
  const Bytes block = compressBlock(recs);
  struct Case {
    const char* name;
    Bytes before;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte", Bytes(1, 0xee)},
      {"the records' size", Bytes(recs.size(), 0xee)},
      {"larger", Bytes(recs.size() * 3, 0xee)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = c.before;
    ASSERT_TRUE(decompressBlock(block, out));
    EXPECT_EQ(out, recs);
  }
  Bytes out(recs.size() * 2, 0xee);
  EXPECT_FALSE(decompressBlock(ByteView(block).first(block.size() / 2), out));
  EXPECT_LT(out.size(), recs.size());
  EXPECT_TRUE(std::equal(out.begin(), out.end(), recs.begin()));  // what was inflated before the damage
}

// Whatever the number of workers, the sink sees every block once, in the
// order the record buffers came, one call at a time.
TEST(Blocks, WriterDeliversInSubmissionOrder) {
  for (unsigned workers : {0u, 1u, 4u}) {
    SCOPED_TRACE(workers);
    std::mt19937 rng(workers);
    std::vector<Bytes> submitted, delivered;
    int inSink = 0;
    bool overlapped = false;
    {
      BlockWriter w(BlockSink([](ByteView block, Bytes& out) { ASSERT_TRUE(decompressBlock(block, out)); },
                              [&](ByteView records) {
                                overlapped |= ++inSink > 1;
                                delivered.emplace_back(records.begin(), records.end());
                                --inSink;
                              }),
                    workers);
      Bytes buf;
      for (int i = 0; i < 60; i++) {
        buf = randomRecords(rng, 1 + rng() % 200000);
        submitted.push_back(buf);
        w.submit(buf);
        EXPECT_TRUE(buf.empty());
      }
      w.finish();
      EXPECT_EQ(delivered.size(), submitted.size());
    }
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(delivered, submitted);
  }
}

// A sink that does not keep up holds the writer back: submit waits once the
// blocks in flight reach their bound, so memory stays bounded whatever the
// input; the bound grows with the workers only as far as they go, and one
// worker has nothing waiting beside its own block.
TEST(Blocks, WriterWaitsOnceTheBlocksInFlightReachTheirBound) {
  for (auto [workers, bound] : {std::pair{1u, size_t(1)}, {2u, kBlocksInFlight}, {8u, 8 + kBlocksWaiting}}) {
    SCOPED_TRACE(workers);
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    std::atomic<size_t> accepted = 0, delivered = 0;
    BlockWriter w(
        [&](ByteView) {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return open; });
          delivered++;
        },
        workers);
    std::thread producer([&] {
      for (size_t i = 0; i < bound + 3; i++) {
        Bytes buf(1000, uint8_t(i));
        w.submit(buf);
        accepted++;
      }
    });
    // Up to the bound submit returns; then it must not, for as long as
    // the sink is held.
    for (int i = 0; i < 1000 && accepted < bound; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(accepted, bound);
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
    producer.join();
    w.finish();
    EXPECT_EQ(delivered, bound + 3);
  }
}

}  // namespace
}  // namespace companion

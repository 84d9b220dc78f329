#include "pipeline/blocks.h"

#include <gtest/gtest.h>

#include <random>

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
  for (Bytes bad : {Bytes(block.begin(), block.end() - 1), Bytes{0x78, 0x01, 0xff}, Bytes{}}) {
    EXPECT_FALSE(decompressBlock(bad));
  }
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

}  // namespace
}  // namespace companion

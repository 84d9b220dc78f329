#include "util/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace companion {
namespace {

using Buf = std::vector<int>;

// A batch receiver and an exchanging sender: every value arrives once and in
// order, batches respect their limit, and the storage of what the receiver
// has finished with goes back to the sender instead of being freed.
TEST(Channel, BatchesArriveInOrderAndSpentStorageReturnsToTheSender) {
  Channel<Buf> q(8);
  Buf v{0};
  ASSERT_TRUE(q.exchange(v));
  EXPECT_TRUE(v.empty());  // nothing spent yet: a fresh value

  std::vector<Buf> batch;
  ASSERT_EQ(q.receiveBatch(batch, 4), RecvStatus::value);
  ASSERT_EQ(batch.size(), 1u);
  const int* storage = batch[0].data();

  // The next batch makes the first one spent; the exchange after it hands
  // that very storage back.
  Buf w{1};
  ASSERT_TRUE(q.exchange(w));
  ASSERT_EQ(q.receiveBatch(batch, 4), RecvStatus::value);
  Buf x{2};
  ASSERT_TRUE(q.exchange(x));
  EXPECT_EQ(x.data(), storage);

  // A sender on another thread, more values than the capacity, so that it
  // waits for the receiver on the way.
  constexpr int kMore = 100;
  std::thread sender([&] {
    for (int i = 3; i < 3 + kMore; i++) {
      Buf b = {i};
      q.exchange(b);
    }
    q.close();
  });
  std::vector<int> got = {batch[0][0]};
  RecvStatus st;
  while ((st = q.receiveBatch(batch, 4)) == RecvStatus::value) {
    EXPECT_LE(batch.size(), 4u);
    EXPECT_FALSE(batch.empty());
    for (const Buf& b : batch) got.push_back(b[0]);
  }
  sender.join();
  EXPECT_EQ(st, RecvStatus::closed);
  EXPECT_TRUE(batch.empty());
  ASSERT_EQ(got.size(), size_t(2 + kMore));
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], int(i + 1)) << i;
}

// A closed channel refuses exchanges and leaves the sender's value alone.
TEST(Channel, ExchangeAfterCloseFails) {
  Channel<Buf> q(2);
  q.close();
  Buf v{7};
  EXPECT_FALSE(q.exchange(v));
  EXPECT_EQ(v, Buf{7});
}

}  // namespace
}  // namespace companion

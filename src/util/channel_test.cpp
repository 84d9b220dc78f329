#include "util/channel.h"

#include <gtest/gtest.h>

#include <chrono>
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

// Many values handed over at once into a channel smaller than them, with
// the receiver already waiting on the empty channel: the sender wakes it
// before it waits for room itself, the channel never holds more than its
// capacity, every value arrives once and in order, and the sender's values
// come back as the receiver's spent ones.
TEST(Channel, ExchangeAllWaitsForRoomAndKeepsTheOrder) {
  constexpr size_t kCapacity = 3;
  Channel<Buf> q(kCapacity);
  std::vector<int> got;
  std::thread receiver([&] {
    std::vector<Buf> batch;
    while (q.receiveBatch(batch, 16) == RecvStatus::value) {
      EXPECT_LE(batch.size(), kCapacity);
      for (const Buf& b : batch) got.push_back(b.at(0));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the receiver waits
  std::vector<Buf> vs(10);
  size_t reused = 0;  // values the receiver was done with, handed back
  for (int round = 0; round < 20; round++) {
    for (size_t i = 0; i < vs.size(); i++) vs[i].assign(64, int(round * 10 + i));
    ASSERT_TRUE(q.exchangeAll(vs));
    // A value not handed back is a fresh, empty one.
    for (const Buf& v : vs) reused += v.capacity() >= 64;
  }
  q.close();
  receiver.join();
  ASSERT_EQ(got.size(), 200u);
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], int(i)) << i;
  EXPECT_GT(reused, 0u);
}

// A closed channel refuses exchanges and leaves the sender's values alone.
TEST(Channel, ExchangeAfterCloseFails) {
  Channel<Buf> q(2);
  q.close();
  Buf v{7};
  EXPECT_FALSE(q.exchange(v));
  EXPECT_EQ(v, Buf{7});
  std::vector<Buf> vs = {{8}, {9}};
  EXPECT_FALSE(q.exchangeAll(vs));
  EXPECT_EQ(vs, (std::vector<Buf>{{8}, {9}}));
}

}  // namespace
}  // namespace companion

// A bounded multi-producer queue: senders wait while it is full, the
// receiver waits with a deadline. Once closed, sends fail and the receiver
// drains what is left before it sees the close.
//
// Wake-ups are what a busy queue costs, so they are only sent to threads
// that actually wait: a waiting receiver at every send, waiting senders
// once the queue has drained to half its capacity (or closed).
//
// Values can be recycled: a sender that uses exchange gets back values the
// receiver has finished with, so that storage allocated on the sending
// thread is reused there instead of being freed on the receiving thread.
// (Freeing across threads makes the allocator's arena lock a point of
// contention between the two, at a lock round per value.)
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace companion {

enum class RecvStatus { value, timeout, closed };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Blocks while the channel is full. False when the channel is closed.
  bool send(T v) { return put(v, false); }

  // Like send, but leaves in v a value that the receiver is done with (or
  // a default one): v's former storage can be refilled without allocating.
  // From the first exchange on, the channel keeps the receiver's spent
  // values for this, at most as many as its capacity.
  bool exchange(T& v) { return put(v, true); }

  // exchange for each of vs in order, in one lock round while there is
  // room: a sender that hands over many values at once seldom meets the
  // receiver at the lock. Waits whenever the channel is full, so it never
  // holds more than its capacity. False when the channel is closed; the
  // values not sent by then stay in vs.
  bool exchangeAll(std::span<T> vs) { return put(vs, true); }

  // Waits until a value arrives, the deadline passes, or the channel is
  // closed and empty.
  template <class Clock, class Dur>
  RecvStatus receiveUntil(T& out, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    if (!ready()) {
      receiverWaiting_ = true;
      const bool got = notEmpty_.wait_until(lk, deadline, [&] { return ready(); });
      receiverWaiting_ = false;
      if (!got) return RecvStatus::timeout;
    }
    return take(lk, out);
  }

  // Waits without a deadline: a value, or closed once drained.
  RecvStatus receive(T& out) {
    std::unique_lock lk(mu_);
    if (!ready()) {
      receiverWaiting_ = true;
      notEmpty_.wait(lk, [&] { return ready(); });
      receiverWaiting_ = false;
    }
    return take(lk, out);
  }

  // Like receive, but takes up to max values at once (in order) into out,
  // replacing its former content, which counts as spent. One lock round
  // for many values keeps a busy receiver from contending with the sender
  // at every value. closed only once drained; out is then empty.
  RecvStatus receiveBatch(std::vector<T>& out, size_t max) {
    std::unique_lock lk(mu_);
    if (!ready()) {
      receiverWaiting_ = true;
      notEmpty_.wait(lk, [&] { return ready(); });
      receiverWaiting_ = false;
    }
    // Spent values that are not kept are destroyed after the lock is
    // released; out keeps its own storage.
    std::vector<T> dropped;
    for (T& v : out) {
      if (recycling_ && spent_.size() < capacity_)
        spent_.push_back(std::move(v));
      else
        dropped.push_back(std::move(v));
    }
    out.clear();
    if (items_.empty()) {
      lk.unlock();
      return RecvStatus::closed;
    }
    const size_t n = std::min(max, items_.size());
    for (size_t i = 0; i < n; i++) {
      out.push_back(std::move(items_.front()));
      items_.pop_front();
    }
    const bool wake = waitingSenders_ > 0 && items_.size() <= capacity_ / 2;
    lk.unlock();
    if (wake) notFull_.notify_all();
    return RecvStatus::value;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  bool ready() const { return closed_ || !items_.empty(); }

  bool put(T& v, bool giveBack) { return put(std::span(&v, 1), giveBack); }

  bool put(std::span<T> vs, bool giveBack) {
    std::unique_lock lk(mu_);
    if (giveBack) recycling_ = true;
    for (size_t i = 0; i < vs.size();) {
      if (!closed_ && items_.size() >= capacity_) {
        // What is queued so far must reach a receiver that waits for it.
        if (receiverWaiting_) notEmpty_.notify_one();
        waitingSenders_++;
        notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
        waitingSenders_--;
      }
      if (closed_) return false;
      for (; i < vs.size() && items_.size() < capacity_; i++) {
        items_.push_back(std::move(vs[i]));
        if (giveBack) {
          if (spent_.empty()) {
            vs[i] = T();
          } else {
            vs[i] = std::move(spent_.back());
            spent_.pop_back();
          }
        }
      }
    }
    const bool wake = receiverWaiting_;
    lk.unlock();
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // REQUIRES: lk holds mu_ and ready().
  RecvStatus take(std::unique_lock<std::mutex>& lk, T& out) {
    if (items_.empty()) return RecvStatus::closed;
    // out's previous value is spent; a recycling sender gets it back, and
    // otherwise it is destroyed outside the lock.
    T spent = std::move(out);
    out = std::move(items_.front());
    items_.pop_front();
    if (recycling_ && spent_.size() < capacity_) spent_.push_back(std::move(spent));
    const bool wake = waitingSenders_ > 0 && items_.size() <= capacity_ / 2;
    lk.unlock();
    if (wake) notFull_.notify_all();
    return RecvStatus::value;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;          // guarded by mu_; never longer than capacity_
  std::vector<T> spent_;         // guarded by mu_; received values for exchange to hand back
  bool recycling_ = false;       // guarded by mu_; a sender has used exchange
  bool closed_ = false;          // guarded by mu_
  bool receiverWaiting_ = false;  // guarded by mu_; one receiver at a time
  int waitingSenders_ = 0;       // guarded by mu_
};

}  // namespace companion

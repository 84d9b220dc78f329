// A bounded multi-producer queue: senders wait while it is full, the
// receiver waits with a deadline. Once closed, sends fail and the receiver
// drains what is left before it sees the close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace companion {

enum class RecvStatus { value, timeout, closed };

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Blocks while the channel is full. False when the channel is closed.
  bool send(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    lk.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Waits until a value arrives, the deadline passes, or the channel is
  // closed and empty.
  template <class Clock, class Dur>
  RecvStatus receiveUntil(T& out, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    if (!notEmpty_.wait_until(lk, deadline, [&] { return closed_ || !items_.empty(); }))
      return RecvStatus::timeout;
    return take(lk, out);
  }

  // Waits without a deadline: a value, or closed once drained.
  RecvStatus receive(T& out) {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return closed_ || !items_.empty(); });
    return take(lk, out);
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
  // REQUIRES: lk holds mu_ and the channel is closed or not empty.
  RecvStatus take(std::unique_lock<std::mutex>& lk, T& out) {
    if (items_.empty()) return RecvStatus::closed;
    out = std::move(items_.front());
    items_.pop_front();
    lk.unlock();
    notFull_.notify_one();
    return RecvStatus::value;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> items_;  // guarded by mu_; never longer than capacity_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace companion

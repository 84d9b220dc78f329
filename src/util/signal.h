// Wake-ups between threads.
//
// A Signal holds at most one pending notification: post never blocks, and a
// post while one is pending changes nothing, so the receiver must re-check
// whatever it waits for after every wake-up.
//
// A Waiter lets one thread wait on several sources at once: each source
// calls wake() (a Signal does so for every Waiter attached to it), and the
// waiting thread sleeps on the Waiter's one condition variable. The pattern:
//
//   for (;;) {
//     uint64_t seen = waiter.count();
//     if (anything is ready) handle it;
//     else if (!waiter.waitUntil(seen, deadline)) handle the time-out;
//   }
//
// A source that becomes ready after the check has raised the count past
// `seen`, so its wake-up is never lost.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace companion {

class Waiter {
 public:
  void wake() {
    {
      std::lock_guard lk(mu_);
      ++count_;
    }
    cv_.notify_all();
  }

  // The number of wake-ups so far.
  uint64_t count() {
    std::lock_guard lk(mu_);
    return count_;
  }

  // Waits until the count differs from `seen` or the deadline passes.
  // True when woken.
  template <class Clock, class Dur>
  bool waitUntil(uint64_t seen, std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return count_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t count_ = 0;  // guarded by mu_
};

class Signal {
 public:
  // Makes a notification pending; never blocks beyond the two short locks.
  void post() {
    std::lock_guard lk(mu_);
    pending_ = true;
    cv_.notify_one();
    // Under mu_, so that a Waiter detached by detach() is never woken after it returns.
    for (Waiter* w : waiters_) w->wake();
  }

  // Takes the pending notification, if any, without waiting.
  bool take() {
    std::lock_guard lk(mu_);
    return std::exchange(pending_, false);
  }

  // Waits for a notification until the deadline and takes it. False on time-out.
  template <class Clock, class Dur>
  bool waitUntil(std::chrono::time_point<Clock, Dur> deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

  // Every later post also wakes w, until detach(w). w must outlive the attachment.
  void attach(Waiter& w) {
    std::lock_guard lk(mu_);
    waiters_.push_back(&w);
  }
  void detach(Waiter& w) {
    std::lock_guard lk(mu_);
    std::erase(waiters_, &w);
  }

 private:
  // Lock order: a Signal's mu_ before a Waiter's; a Waiter never calls back.
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;          // guarded by mu_
  std::vector<Waiter*> waiters_;  // guarded by mu_
};

}  // namespace companion

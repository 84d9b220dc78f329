// A one-shot signal: closed once, from any thread; every wait ends then.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace companion {

class Quit {
 public:
  // True for the call that closed it; later calls change nothing.
  bool close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      closed_ = true;
    }
    cv_.notify_all();
    return true;
  }

  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
  }

  // Waits until it is closed or the time has passed; true when closed.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_; never reset
};

}  // namespace companion

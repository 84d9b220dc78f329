// A one-shot signal: closed once, from any thread; every wait ends then.
#pragma once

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

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_; never reset
};

}  // namespace companion

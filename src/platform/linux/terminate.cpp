#include <signal.h>

#include <thread>

#include "platform/platform.h"

namespace companion::platform {

void onTerminate(std::function<void()> fn) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked here and in every thread started later, the signals are taken
  // only by the waiting thread, outside any signal handler's limits.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, fn = std::move(fn)] {
    int sig = 0;
    sigwait(&set, &sig);
    fn();
  }).detach();
}

}  // namespace companion::platform

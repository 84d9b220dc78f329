// The parts of the desktop helpers that are the same on every platform.
#include <thread>

#include "platform/desktop.h"

namespace companion::platform {
namespace {

constexpr std::chrono::milliseconds kRetryEvery{500};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

InstanceLock singleInstance(std::chrono::milliseconds wait,
                            const std::function<void(std::chrono::milliseconds)>& sleep) {
  // Counting attempts instead of reading a clock keeps the schedule the
  // same under a test's sleep: with 60 s that is 121 attempts.
  const auto retries = wait / kRetryEvery;
  for (std::chrono::milliseconds::rep i = 0;; ++i) {
    InstanceLock lock = tryInstanceLock();
    if (lock.acquired || !lock.error.empty() || i >= retries) return lock;
    sleep(kRetryEvery);
  }
}

InstanceLock singleInstance(std::chrono::milliseconds wait) {
  return singleInstance(wait, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

bool isWebAddress(std::string_view url) {
  std::string_view rest;
  if (startsWithNoCase(url, "https://")) {
    rest = url.substr(8);
  } else if (startsWithNoCase(url, "http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  if (rest.empty() || rest[0] == '/') return false;  // no host
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

}  // namespace companion::platform

#include "platform/cpus.h"

#include <windows.h>

#include <bit>
#include <algorithm>
#include <thread>

namespace companion::platform {

unsigned usableCpus() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0)
    return unsigned(std::popcount(uint64_t(process)));
  return std::max(std::thread::hardware_concurrency(), 1u);
}

}  // namespace companion::platform

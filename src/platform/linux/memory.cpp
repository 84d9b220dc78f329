#include "platform/memory.h"

#include <malloc.h>

namespace companion::platform {

void mapLargeAllocations() {
  // glibc raises its mapping threshold whenever a mapped block is freed
  // (up to 32 MiB), after which blocks of that size stay in the arenas
  // once freed. Setting the threshold keeps it where it is set.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
}

}  // namespace companion::platform

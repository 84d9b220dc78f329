#include "platform/memory.h"

namespace companion::platform {

// The Windows heap serves blocks above its own threshold with memory of
// their own and releases it when they are freed; nothing to set.
void mapLargeAllocations() {}

}  // namespace companion::platform

#include "platform/platform.h"

namespace companion::platform {

void initStdio() {}  // POSIX streams carry bytes unchanged.

}  // namespace companion::platform

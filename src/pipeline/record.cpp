#include "pipeline/record.h"

namespace companion {

// Placeholder until the recorder lands.

}  // namespace companion

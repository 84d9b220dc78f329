// The platform half of per-user protection: the operating system's own
// facility on Windows, a per-user key file on Linux. The portable wrappers
// in service/protect.h reject empty input before these are reached.
#pragma once

#include "util/bytes.h"
#include "util/error.h"

namespace companion::platform {

// REQUIRES: !plain.empty()
Result<Bytes> protectBlob(ByteView plain);
// REQUIRES: !blob.empty()
Result<Bytes> unprotectBlob(ByteView blob);

}  // namespace companion::platform

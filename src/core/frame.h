// One captured link-layer frame, as the capture and the pcap reader hand it
// to the recorder through its input queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "util/bytes.h"
#include "util/timeutil.h"

namespace companion {

struct Frame {
  Timestamp ts;
  uint32_t linktype = 0;  // the capture's LINKTYPE/DLT number at its full value
  Bytes data;             // starts with the link-layer header
};

// The recorder's input queue holds this many frames; producers wait while
// it is full.
constexpr size_t kFrameQueue = 4096;

}  // namespace companion

// How many processors this process may run on.
#pragma once

namespace companion::platform {

// The processors in the process's affinity mask (what taskset or a job
// object leaves it), at least 1. std::thread::hardware_concurrency counts
// every processor of the machine instead.
unsigned usableCpus();

}  // namespace companion::platform

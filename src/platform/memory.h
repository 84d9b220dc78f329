// How the allocator keeps the memory of freed blocks.
#pragma once

namespace companion::platform {

// Makes every large allocation (256 KiB or more) map memory of its own,
// which goes back to the system as soon as the block is freed. A long
// run whose large buffers come and go (blocks read for the upload, record
// and compression buffers) then stays resident at what it uses, instead
// of at what its threads' arenas have once held.
void mapLargeAllocations();

}  // namespace companion::platform

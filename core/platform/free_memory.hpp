// Handing freed heap memory back to the system. The allocator keeps what a load freed for
// reuse, and keeps all of it when a few live blocks sit among the freed ones.
#pragma once

namespace ternivaldo::platform {

// Returns the heap's free pages to the system; takes the heap's locks for a few milliseconds
// at most, so it is called from a blocking-pool thread, after a load, never per request.
// Does nothing where the allocator returns free memory by itself.
void release_free_memory();

}  // namespace ternivaldo::platform

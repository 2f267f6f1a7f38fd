// Handing freed heap memory back to the system. The allocator keeps what a load freed for
// reuse, and keeps all of it when a few live blocks sit among the freed ones.
#pragma once

namespace ternivaldo::platform {

// Fixes the heap's thresholds once, at the start of the program, before its threads: blocks
// of 1 MiB and more get pages of their own, which go back to the system as they are freed, and
// a heap's free top is handed back beyond 1 MiB. glibc would otherwise raise both thresholds
// to the size of the largest block freed so far, so that after one large answer every later
// one stays in the heap; and as release_free_memory leaves the top of each thread's own heap,
// the trim threshold is what each of those keeps at most. Does nothing where the allocator has
// no such thresholds.
void fix_heap_thresholds();

// Returns the heap's free pages to the system; takes the heap's locks for a few milliseconds
// at most, so it is called from a blocking-pool thread, after a load or a large body, never
// per request. Does nothing where the allocator returns free memory by itself.
void release_free_memory();

}  // namespace ternivaldo::platform

#include "core/platform/free_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ternivaldo::platform {

void fix_heap_thresholds() {
#if defined(__GLIBC__)
    // Setting either one also turns off glibc's raising of both.
    ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
    // glibc gives back only the free memory at the top of each heap by itself; this also
    // releases the free pages below live blocks, in every thread's heap (all but the top of a
    // thread's own heap, which the trim threshold bounds).
    ::malloc_trim(0);
#endif
}

}  // namespace ternivaldo::platform

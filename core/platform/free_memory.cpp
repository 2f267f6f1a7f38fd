#include "core/platform/free_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ternivaldo::platform {

void release_free_memory() {
#if defined(__GLIBC__)
    // glibc gives back only the free memory at the top of each heap by itself; this also
    // releases the free pages below live blocks, in every thread's heap.
    ::malloc_trim(0);
#endif
}

}  // namespace ternivaldo::platform

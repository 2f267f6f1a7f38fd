// How a thread competes for a core with the rest of the machine. On a desktop the cores are
// usually busy (a local model generating on all of them, our own searches, a browser), and a
// connection loop that waits for a core holds up every request on it.
#pragma once

namespace ternivaldo::platform {

enum class ThreadPriority {
    // What a person waits for: the connection loops and the pool's threads for searches,
    // listings and probes. On Linux a short scheduler slice, which lets a woken thread take a
    // busy core at once and passes the core on within a tenth of a millisecond instead of
    // after a default slice (milliseconds); on Windows above normal.
    answering,
    // Long work nobody waits for: on Linux nice 10, or the thread's own niceness when that is
    // lower still (a program started under `nice -n 19` keeps its background work below its
    // loops); on Windows below normal.
    background,
};

// Sets the calling thread's priority; `answering` keeps the thread's niceness. Its short slice
// is reset on fork: threads and processes started from the thread begin with the default
// slice. The niceness of `background` is inherited: the hot-fix's tar, started from a
// background pool thread, unpacks at it. A system that refuses (a kernel before 6.12 has no
// slices) leaves the thread as it was: the priority is a preference, never a condition.
void set_current_thread_priority(ThreadPriority priority);

}  // namespace ternivaldo::platform

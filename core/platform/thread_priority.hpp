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
    // Long work nobody waits for: nice 10 on Linux, below normal on Windows.
    background,
};

// Sets the calling thread's priority. Threads and processes it starts later begin with the
// system's defaults, not with this. A system that refuses (an older kernel has no slices)
// leaves the thread as it was: the priority is a preference, never a condition.
void set_current_thread_priority(ThreadPriority priority);

}  // namespace ternivaldo::platform

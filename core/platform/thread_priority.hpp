// How a thread competes for a core with the rest of the machine. On a desktop the cores are
// usually busy (a local model generating on all of them, our own searches, a browser), and a
// connection loop that waits for a core holds up every request on it.
#pragma once

namespace ternivaldo::platform {

enum class ThreadPriority {
    // Wakes often and runs briefly: the connection loops. On Linux a short scheduler slice,
    // which lets the woken thread take a busy core at once instead of after the running
    // thread's slice (milliseconds); on Windows above normal.
    answering,
    // Long work nobody waits for: nice 10 on Linux, below normal on Windows.
    background,
};

// Sets the calling thread's priority. Threads and processes it starts later begin with the
// system's defaults, not with this. A system that refuses (an older kernel has no slices)
// leaves the thread as it was: the priority is a preference, never a condition.
void set_current_thread_priority(ThreadPriority priority);

}  // namespace ternivaldo::platform

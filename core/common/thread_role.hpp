// Every thread knows what it is for, so that a helper that may block can tell when it was
// called where nothing may block: on a connection loop or the accept loop.
//
//   set_thread_role(ThreadRole::connection_loop);  // once, by the code that starts the thread
//   ...
//   check_may_block("sqlite step");                // first line of every helper that may block
//
// With TERNIVALDO_BLOCKING_CHECK (the dev build) a check on a loop ends the process with a
// message naming the call and the thread; without it the check compiles to nothing.
#pragma once
#include <string_view>

namespace ternivaldo::common {

enum class ThreadRole { other, connection_loop, accept_loop, blocking_pool, window };

// Applies to the calling thread only; a thread that never sets one is `other`.
void set_thread_role(ThreadRole role);
ThreadRole thread_role();
std::string_view thread_role_name(ThreadRole role);
// A loop thread: one where nothing may block.
bool on_loop_thread();

#ifdef TERNIVALDO_BLOCKING_CHECK
// Ends the process when the calling thread is a loop. `call` names the blocking call.
void check_may_block(std::string_view call);
#else
inline void check_may_block(std::string_view) {}
#endif

}  // namespace ternivaldo::common

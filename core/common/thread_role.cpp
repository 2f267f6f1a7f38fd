/*
 * Keeps one role per thread in a thread-local variable and answers every question about the
 * calling thread from it. Each thread sees just its own copy, so no lock is needed, and a role has
 * to be set on the very thread it describes.
 */
#include "core/common/thread_role.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace ternivaldo::common {
namespace {

thread_local ThreadRole current_role = ThreadRole::other;

}  // namespace

void set_thread_role(ThreadRole role) { current_role = role; }

ThreadRole thread_role() { return current_role; }

std::string_view thread_role_name(ThreadRole role) {
    switch (role) {
        case ThreadRole::connection_loop: return "connection loop";
        case ThreadRole::accept_loop: return "accept loop";
        case ThreadRole::blocking_pool: return "blocking pool";
        case ThreadRole::window: return "window thread";
        // Leaves the switch for the return below, which also covers a value outside the
        // enumerators.
        case ThreadRole::other: break;
    }
    return "other";
}

bool on_loop_thread() {
    return current_role == ThreadRole::connection_loop || current_role == ThreadRole::accept_loop;
}

#ifdef TERNIVALDO_BLOCKING_CHECK
void check_may_block(std::string_view call) {
    if (!on_loop_thread()) return;
    // Starts as a valid string, so the message still has something to print if the lookup stores
    // no name.
    char name[32] = "?";
    pthread_getname_np(pthread_self(), name, sizeof(name));
    const auto role = thread_role_name(current_role);
    // A string_view need not end in a zero byte, so `%.*s` gets each length as an int.
    std::fprintf(stderr,
                 "ternivaldo: blocking call `%.*s` on a %.*s thread (%s): it belongs on the blocking pool\n",
                 static_cast<int>(call.size()), call.data(), static_cast<int>(role.size()), role.data(), name);
    std::fflush(stderr);
    std::abort();
}
#endif

}  // namespace ternivaldo::common

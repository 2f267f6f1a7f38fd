// Children of this process that have ended and were never reaped (state Z in /proc).
#pragma once
#include <sys/types.h>

#include <vector>

namespace ternivaldo::testing {

std::vector<pid_t> zombie_children();

}  // namespace ternivaldo::testing

// The process's limit on open descriptors. Every connection holds one (two on the proxy road),
// and the usual soft limit of 1,024 lets a local process use them all up.
#pragma once

namespace ternivaldo::platform {

// Raises the soft limit on open files to the hard limit; a failure leaves the limit as it was.
// Returns the soft limit in force afterwards (0 where the system has no such limit).
unsigned long raise_open_file_limit();

// The soft limit on open files in force now (0 where the system has no such limit).
unsigned long open_file_limit();

}  // namespace ternivaldo::platform

// The process entry: gateway first, then the optional local stack, the window and its
// commands; at the first exit event the stack and the gateway stop, once, within bounds.
#pragma once

namespace ternivaldo::desktop {

// Does not return while the application runs; start-up faults end the process with 101.
[[noreturn]] void run();

}  // namespace ternivaldo::desktop

// Looking at loopback ports from the outside: whether something accepts on one.
#pragma once

namespace ternivaldo::testing {

// True when a TCP connect to 127.0.0.1:`port` succeeds right now.
bool loopback_port_accepts(int port);

}  // namespace ternivaldo::testing

// Loopback ports for tests: a listener at a port of the system's choice, and whether
// something accepts on a port, seen from the outside.
#pragma once
#include <cstdint>

namespace ternivaldo::testing {

// True when a TCP connect to 127.0.0.1:`port` succeeds right now.
bool loopback_port_accepts(int port);

struct LoopbackListener {
    int fd = -1;  // the caller's to close
    std::uint16_t port = 0;
};

// A TCP socket listening on 127.0.0.1 at a port of the system's choice, closed on exec (a
// child that is to take it over names it in ChildSpec::inherit_fds). Throws when it cannot
// listen.
LoopbackListener listen_on_loopback(int backlog);

}  // namespace ternivaldo::testing

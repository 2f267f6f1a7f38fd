// The sockets this process holds open: a test shows that connections were let go by the count
// coming back to where it began. Only sockets count: Asio makes other descriptors once and
// keeps them (a resolver's own event loop, say).
#pragma once
#include <cstddef>

namespace ternivaldo::testing {

std::size_t open_sockets();

}  // namespace ternivaldo::testing

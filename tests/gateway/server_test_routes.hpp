// What the server's own tests run it with: a route table of handlers that echo, read a JSON
// body, block until released or name their thread, and a fallback that reads the body or takes
// the socket over; connections on the gateway's loops or on loops the test owns.
//
//   TestGateway gw({}, test_routes());
//   ConnectionLoops loops(2);
//   TestGateway on_two({}, on_loops(&loops, std::chrono::milliseconds(300)));   // idle time-out
#pragma once
#include "core/gateway/connection_loops.hpp"
#include "core/gateway/gateway.hpp"

#include <atomic>
#include <chrono>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ternivaldo::gateway::server_tests {

// Calls of the echoing handler of "/t/get" and "/t/both".
extern std::atomic<int> g_echo_calls;
// "/t/slow" releases the first on entry and blocks its worker until the second is released (10 s
// at most): a request that is surely in flight.
extern std::binary_semaphore g_slow_entered;
extern std::binary_semaphore g_slow_release;

StartOptions test_routes();
// The test routes with connections on `loops` (none: the shared io_context), one connection
// a loop before the next gets one: the tests hold a loop with a handler that blocks it.
StartOptions on_loops(const ConnectionLoops* loops, std::chrono::milliseconds idle = std::chrono::seconds(120));
// The names of the loops' threads, as "/t/thread" answers them, in the loops' order.
std::vector<std::string> loop_thread_names(const ConnectionLoops& loops);
std::set<std::string> loop_threads(const ConnectionLoops& loops);

inline constexpr std::string_view kThreadRequest = "GET /t/thread HTTP/1.1\r\nHost: localhost\r\n\r\n";
inline constexpr std::string_view kSlowRequest = "GET /t/slow HTTP/1.1\r\nHost: localhost\r\n\r\n";

}  // namespace ternivaldo::gateway::server_tests

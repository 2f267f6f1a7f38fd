// Runs an io_context on the calling thread so that no handler's exception ends the process.
//
//   std::thread([&io] { run_io_context(io, "gateway-loop"); });
#pragma once
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <string_view>

namespace ternivaldo::common {

// Runs `io` until it stops or runs out of work. An exception escaping a handler is reported as
// one line on standard error, naming `name`, and the context runs on.
void run_io_context(boost::asio::io_context& io, std::string_view name);

// How many escaped exceptions run_io_context has reported in this process. Each one is a fault
// that the loop survived: the fuzz harness of the front counts them as failures.
std::uint64_t escaped_handler_count();

}  // namespace ternivaldo::common

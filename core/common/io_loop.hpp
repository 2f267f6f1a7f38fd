// Runs an io_context on the calling thread so that no handler's exception ends the process.
//
//   std::thread([&io] { run_io_context(io, "gateway-loop"); });
#pragma once
#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace ternivaldo::common {

// Runs `io` until it stops or runs out of work. An exception escaping a handler is reported as
// one line on standard error, naming `name`, and the context runs on.
void run_io_context(boost::asio::io_context& io, std::string_view name);

// How many escaped exceptions run_io_context has reported in this process. Each one is a fault
// that the loop survived: the fuzz harness of the front counts them as failures.
std::uint64_t escaped_handler_count();

// Reports what escaped a spawned coroutine as one line naming `name`, counted like an
// escaped handler; nothing for a coroutine that ended normally.
void report_escaped(std::string_view name, std::exception_ptr escaped);

// The text of an escaped exception: its what(), or a fixed text for one that is no
// std::exception.
std::string escaped_text(std::exception_ptr escaped);

// The completion handler of a coroutine that no one awaits: what escapes it is reported.
//   co_spawn(executor, ticker(), ReportEscaped{"download progress"});
struct ReportEscaped {
    std::string_view name;
    void operator()(std::exception_ptr escaped) const { report_escaped(name, escaped); }
};

}  // namespace ternivaldo::common

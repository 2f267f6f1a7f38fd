#include "core/common/io_loop.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

namespace ternivaldo::common {
namespace {

std::atomic<std::uint64_t> escaped_count{0};

}  // namespace

std::uint64_t escaped_handler_count() { return escaped_count.load(std::memory_order_relaxed); }

std::string escaped_text(std::exception_ptr escaped) {
    try {
        std::rethrow_exception(escaped);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an unknown exception";
    }
}

namespace {

// One line on stderr for what escaped a handler or a coroutine of the loop `name`.
void report(std::string_view name, const char* what, std::exception_ptr escaped) {
    escaped_count.fetch_add(1, std::memory_order_relaxed);
    const std::string text = escaped_text(escaped);
    std::fprintf(stderr, "ternivaldo: %.*s: %s failed: %s\n", static_cast<int>(name.size()), name.data(), what,
                 text.c_str());
}

}  // namespace

void report_escaped(std::string_view name, std::exception_ptr escaped) {
    if (escaped) report(name, "coroutine", escaped);
}

void run_io_context(boost::asio::io_context& io, std::string_view name) {
    // Asio leaves the context usable after a handler throws: running it again goes on with
    // the next handler.
    for (;;) {
        try {
            io.run();
            return;
        } catch (...) {
            report(name, "handler", std::current_exception());
        }
    }
}

}  // namespace ternivaldo::common

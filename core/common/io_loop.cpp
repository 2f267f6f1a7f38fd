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

void report_escaped(std::string_view name, std::exception_ptr escaped) {
    if (!escaped) return;
    escaped_count.fetch_add(1, std::memory_order_relaxed);
    const std::string text = escaped_text(escaped);
    std::fprintf(stderr, "ternivaldo: %.*s: coroutine failed: %s\n", static_cast<int>(name.size()), name.data(),
                 text.c_str());
}

void run_io_context(boost::asio::io_context& io, std::string_view name) {
    // Asio leaves the context usable after a handler throws: running it again goes on with
    // the next handler.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            escaped_count.fetch_add(1, std::memory_order_relaxed);
            std::fprintf(stderr, "ternivaldo: %.*s: handler failed: %s\n", static_cast<int>(name.size()), name.data(),
                         e.what());
        } catch (...) {
            escaped_count.fetch_add(1, std::memory_order_relaxed);
            std::fprintf(stderr, "ternivaldo: %.*s: handler failed with an unknown exception\n",
                         static_cast<int>(name.size()), name.data());
        }
    }
}

}  // namespace ternivaldo::common

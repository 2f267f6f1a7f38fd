#include "core/common/io_loop.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

namespace ternivaldo::common {
namespace {

std::atomic<std::uint64_t> escaped{0};

}  // namespace

std::uint64_t escaped_handler_count() { return escaped.load(std::memory_order_relaxed); }

void run_io_context(boost::asio::io_context& io, std::string_view name) {
    // Asio leaves the context usable after a handler throws: running it again goes on with
    // the next handler.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            escaped.fetch_add(1, std::memory_order_relaxed);
            std::fprintf(stderr, "ternivaldo: %.*s: handler failed: %s\n", static_cast<int>(name.size()), name.data(),
                         e.what());
        } catch (...) {
            escaped.fetch_add(1, std::memory_order_relaxed);
            std::fprintf(stderr, "ternivaldo: %.*s: handler failed with an unknown exception\n",
                         static_cast<int>(name.size()), name.data());
        }
    }
}

}  // namespace ternivaldo::common

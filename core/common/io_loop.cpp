#include "core/common/io_loop.hpp"

#include <cstdio>
#include <exception>
#include <string>

namespace ternivaldo::common {

void run_io_context(boost::asio::io_context& io, std::string_view name) {
    // Asio leaves the context usable after a handler throws: running it again goes on with
    // the next handler.
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "ternivaldo: %.*s: handler failed: %s\n", static_cast<int>(name.size()), name.data(),
                         e.what());
        } catch (...) {
            std::fprintf(stderr, "ternivaldo: %.*s: handler failed with an unknown exception\n",
                         static_cast<int>(name.size()), name.data());
        }
    }
}

}  // namespace ternivaldo::common

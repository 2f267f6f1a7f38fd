#include "tests/support/descriptors.hpp"

#include <filesystem>
#include <string_view>
#include <system_error>

namespace ternivaldo::testing {

std::size_t open_sockets() {
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // One that closes while the folder is read has no target any more.
        const auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && std::string_view(target.native()).starts_with("socket:")) ++count;
    }
    return count;
}

}  // namespace ternivaldo::testing
